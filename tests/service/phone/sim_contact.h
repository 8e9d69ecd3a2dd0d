// A simulated contact: one device of another account, with its own Signal
// identity, signed prekey and one-time prekeys, and its own Signal state kept
// in memory through the Signal library and the service's own crypto provider.
// The prekey server serves its bundle; it decrypts what the client sends it
// and encrypts replies.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "tests/service/phone/prekey_server.h"

namespace kestrel::sim {

struct ContactCiphertext {
  std::string type;  // "pkmsg" or "msg"
  Bytes data;
};

class SimContact {
 public:
  // device: the contact's device address, e.g. 15550002222@s.whatsapp.net (device 0).
  static Result<std::unique_ptr<SimContact>> New(types::JID device, std::string push_name,
                                                 uint32_t one_time_prekeys = 20);
  ~SimContact();
  SimContact(const SimContact&) = delete;
  SimContact& operator=(const SimContact&) = delete;

  const types::JID& jid() const { return jid_; }
  const std::string& push_name() const { return push_name_; }
  uint32_t registration_id() const;

  // What the prekey server hands out for this device (PreKeyServer::Serve).
  StoredBundle Bundle() const;

  // A message from the device at `from` (its Signal address name and device id).
  Result<Bytes> Decrypt(const std::string& from_name, uint32_t from_device, std::string_view type, ByteView data);
  Result<ContactCiphertext> Encrypt(const std::string& to_name, uint32_t to_device, ByteView plaintext);
  bool HasSession(const std::string& name, uint32_t device) const;
  // Forgets the session with the device, as a device that lost its state.
  void DropSession(const std::string& name, uint32_t device);
  // Opens a session with another device from the bundle the service serves
  // for it (X3DH); the next messages to it are prekey messages until it answers.
  Status StartSession(const std::string& to_name, uint32_t to_device, const StoredBundle& bundle);
  // The own sender key of a group: its distribution message (creating the key
  // on first use), and a message encrypted with it.
  Result<Bytes> GroupDistribution(const std::string& group);
  Result<Bytes> GroupEncrypt(const std::string& group, ByteView plaintext);
  // Another sender's key for a group, from its distribution message, and a
  // message of that sender decrypted with it.
  Status ProcessGroupDistribution(const std::string& group, const std::string& sender_name, uint32_t sender_device,
                                  ByteView distribution);
  Result<Bytes> GroupDecrypt(const std::string& group, const std::string& sender_name, uint32_t sender_device,
                             ByteView data);
  // One-time prekeys not yet used by an incoming prekey message.
  size_t OneTimePreKeysLeft() const;

  struct State;

 private:
  SimContact(types::JID jid, std::string push_name);

  types::JID jid_;
  std::string push_name_;
  // The library's contexts are not thread-safe; every use goes under this lock.
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace kestrel::sim
