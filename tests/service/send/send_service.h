// The message side of the simulated service for what the client sends: it
// routes every `to` of a stanza to the simulated device it names, which
// decrypts its payload with its own Signal state (and, in groups, the
// sender-key message with the distributed key), checks the stanza against
// the rules of the service, and answers with an ack carrying `t` and `phash`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

// One simulated device of some account.
struct SimSendDevice {
  std::string owner;  // the account, e.g. "alice" or "self"
  std::shared_ptr<SimContact> contact;
  std::vector<types::JID> names;  // every address it is known under (PN and LID forms)
  bool hosted = false;
};

// What one device got from one stanza.
struct DeliveredPayload {
  std::string owner;
  types::JID to;                                            // the `to` jid as sent
  std::string enc_type;                                     // "pkmsg" or "msg"
  std::optional<WAWebProtobufsE2E::Message> message;        // the decrypted, unpadded record
  std::optional<WAWebProtobufsE2E::Message> group_message;  // the skmsg content (groups)
};

struct DeliveredStanza {
  binary::Node node;
  std::vector<DeliveredPayload> payloads;
  std::string phash;  // what the ack carried
};

// Tokens the service expects on one-to-one stanzas to a user (by LID text).
struct ExpectedTokens {
  std::optional<Bytes> tctoken;
  std::optional<Bytes> cstoken;
};

class SendService {
 public:
  // sender_pn, sender_lid: the client's own device in both forms.
  SendService(NodeRouter& router, PreKeyServer& prekeys, types::JID sender_pn, types::JID sender_lid);

  // Registers the device: its bundle is served under every name.
  void AddDevice(SimSendDevice device);
  void RemoveOwner(const std::string& owner);
  // The owners a group stanza must reach (every device of each).
  void SetGroupOwners(const std::string& group, std::set<std::string> owners);
  void ExpectTokens(const std::string& user, ExpectedTokens tokens);

  // The status privacy list the service answers with ("contacts", "whitelist"
  // or "blacklist" and its users).
  void SetStatusPrivacy(std::string type, std::vector<std::string> users);

  // A device that cannot decrypt its payload of a stanza: with a hook set it
  // is the device's to handle (it asks for a retry), not the client's fault.
  // Called under the service's lock: the hook must not call back.
  using UndecryptableHook =
      std::function<void(const SimSendDevice& device, const types::JID& to, const binary::Node& stanza)>;
  void SetUndecryptableHook(UndecryptableHook hook);
  // Stanzas with a lone enc and no participants (answers to retry receipts)
  // go here when set.
  void SetRetryAnswer(NodeRouter::Answer answer);
  // The simulated device known under this address, if any.
  std::optional<SimSendDevice> DeviceFor(const types::JID& jid) const;

  // Faults of the next answers.
  void FailNextWithError(int code);
  void WrongPhashNext();

  // Stanzas answered so far, by id (a resend is not decrypted again).
  std::optional<DeliveredStanza> Delivered(const std::string& id) const;
  size_t DeliveredCount() const;
  // Every rule the client broke so far.
  std::vector<std::string> Violations() const;

  // The hash of the devices, as the service computes it.
  static std::string ParticipantHash(const std::vector<types::JID>& devices);

  // Checks and delivers a stanza and gives its ack; for a part of the service that answers in its place.
  std::optional<binary::Node> Answer(const binary::Node& stanza);

 private:
  void CheckAndDeliver(const binary::Node& stanza, DeliveredStanza& out, std::vector<std::string>& problems);
  void CheckPeer(const binary::Node& stanza, const types::JID& to, DeliveredStanza& out,
                 std::vector<std::string>& problems);
  const SimSendDevice* FindLocked(const types::JID& jid) const;
  std::set<std::string> RecipientsLocked(const types::JID& to) const;
  void CheckIdentity(const binary::Node& stanza, bool any_prekey, std::vector<std::string>& problems) const;
  void CheckTokens(const binary::Node& stanza, const types::JID& to, std::vector<std::string>& problems) const;

  NodeRouter& router_;
  PreKeyServer& prekeys_;
  types::JID sender_pn_;
  types::JID sender_lid_;

  mutable std::mutex mu_;
  std::vector<SimSendDevice> devices_;
  std::map<std::string, std::set<std::string>> group_owners_;
  std::map<std::string, ExpectedTokens> tokens_;
  std::map<std::string, DeliveredStanza> delivered_;
  std::vector<std::string> violations_;
  std::string status_type_ = "contacts";
  std::vector<std::string> status_users_;
  UndecryptableHook undecryptable_;
  NodeRouter::Answer retry_answer_;
  int fail_next_code_ = 0;
  bool wrong_phash_next_ = false;
};

}  // namespace kestrel::sim
