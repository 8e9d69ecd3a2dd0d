// The record of the own linked device: its keys, registration data, the
// identity the phone issued at pairing, and the stores it reaches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/types/jid.h"
#include "store/device_stores.h"
#include "store/key_pair.h"
#include "store/signal_records.h"
#include "store/store.h"
#include "waAdv/WAAdv.pb.h"

namespace kestrel::store {

// "invalid use of deleted device"
extern const Error kErrInvalidUseOfDeletedDevice;
// "device JID must be known before accessing database"
extern const Error kErrDeviceIDMustBeSet;

using UUID = std::array<uint8_t, 16>;

// A recursive mutex that a copy of its owner does not share: each copied
// Device gets a lock of its own.
class DeviceFieldLock {
 public:
  DeviceFieldLock() = default;
  DeviceFieldLock(const DeviceFieldLock&) {}
  DeviceFieldLock& operator=(const DeviceFieldLock&) { return *this; }
  std::recursive_mutex& get() const { return mu_; }

 private:
  mutable std::recursive_mutex mu_;
};

// A flag that other threads read while its owner sets it. A copy of the
// owner takes the value, as with a plain bool.
class DeviceFlag {
 public:
  DeviceFlag() = default;
  DeviceFlag(const DeviceFlag& o) : v_(o.v_.load()) {}
  DeviceFlag& operator=(const DeviceFlag& o) {
    v_.store(o.v_.load());
    return *this;
  }
  DeviceFlag& operator=(bool v) {
    v_.store(v);
    return *this;
  }
  operator bool() const { return v_.load(); }

 private:
  std::atomic<bool> v_{false};
};

class Device {
 public:
  // A device with no container and no stores: every store call fails.
  Device() : Device(nullptr, nullptr) {}
  // The container that saves it and the LID map of that container.
  Device(std::shared_ptr<DeviceContainer> container, std::shared_ptr<LIDStore> lids);
  Device(const Device&) = default;  // the copy shares the store handles
  Device& operator=(const Device&) = delete;

  LoggerPtr Log;

  KeyPair NoiseKey;
  KeyPair IdentityKey;
  PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  Bytes AdvSecretKey;

  std::optional<types::JID> ID;
  types::JID LID;
  WAAdv::ADVSignedDeviceIdentity Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;

  UUID FacebookUUID{};

  // The store handles point to the SQL stores.
  DeviceFlag Initialized;
  // Delete has run: the per-device handles fail with kErrInvalidUseOfDeletedDevice.
  DeviceFlag Deleted;

 private:
  // Declared before the handles, which it backs.
  std::shared_ptr<DeviceStores> stores_;

 public:
  // Fixed for the life of the record, so that any thread may copy them
  // without a lock; the first save and Delete switch what stores_ forwards to.
  const std::shared_ptr<IdentityStore> Identities;
  const std::shared_ptr<SessionStore> Sessions;
  const std::shared_ptr<PreKeyStore> PreKeys;
  const std::shared_ptr<SenderKeyStore> SenderKeys;
  const std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  const std::shared_ptr<AppStateStore> AppState;
  const std::shared_ptr<ContactStore> Contacts;
  const std::shared_ptr<ChatSettingsStore> ChatSettings;
  const std::shared_ptr<MsgSecretStore> MsgSecrets;
  const std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  const std::shared_ptr<NCTSaltStore> NCTSalt;
  const std::shared_ptr<store::EventBuffer> EventBuffer;
  const std::shared_ptr<LIDStore> LIDs;
  const std::shared_ptr<DeviceContainer> Container;

  // ID, LID, PushName and AdvSecretKey are changed by pairing and connection
  // tasks while other tasks read them: those tasks go through these accessors
  // (or hold LockFields), which Save, Delete and the debug print also take.
  std::optional<types::JID> GetID() const;
  void SetID(std::optional<types::JID> id);
  types::JID GetLID() const;
  void SetLID(types::JID lid);
  std::string GetPushName() const;
  void SetPushName(std::string name);
  Bytes GetAdvSecretKey() const;
  void SetAdvSecretKey(Bytes key);
  // For changing several fields as one step; recursive, so Save may be called under it.
  std::unique_lock<std::recursive_mutex> LockFields() const { return std::unique_lock(field_lock_.get()); }

  // Sends the twelve per-device handles to one implementation, once; the
  // container calls it when the record is loaded or first saved.
  void BindSessionSpecificStores(std::shared_ptr<AllSessionSpecificStores> stores);

  // Writes the record through its container.
  Status Save(const Context& ctx);
  // Deletes the record from its container and turns every per-device store
  // into one that fails. A second call does nothing.
  Status Delete(const Context& ctx);
  // The LID of a phone-number JID or the phone number of a LID; the empty JID otherwise.
  Result<types::JID> GetAltJID(const Context& ctx, const types::JID& jid);

  // Operations the Signal library calls, with this record as its store.
  const KeyPair& GetIdentityKeyPair() const { return IdentityKey; }
  uint32_t GetLocalRegistrationID() const { return RegistrationID; }
  Status SaveIdentity(const Context& ctx, const types::SignalAddress& address, const Key32& key);
  Result<bool> IsTrustedIdentity(const Context& ctx, const types::SignalAddress& address, const Key32& key);
  Result<std::optional<PreKey>> LoadPreKey(const Context& ctx, uint32_t id);
  Status RemovePreKey(const Context& ctx, uint32_t id);
  std::optional<PreKey> LoadSignedPreKey(uint32_t id) const;
  Result<SessionRecord> LoadSession(const Context& ctx, const types::SignalAddress& address);
  Status StoreSession(const Context& ctx, const types::SignalAddress& address, const SessionRecord& record);
  Result<bool> ContainsSession(const Context& ctx, const types::SignalAddress& address);
  Status StoreSenderKey(const Context& ctx, const SenderKeyName& name, const SenderKeyRecord& record);
  Result<SenderKeyRecord> LoadSenderKey(const Context& ctx, const SenderKeyName& name);

  // Per-call session cache, for encrypting one message to many devices: one
  // read of all sessions up front and one write of the changed ones at the
  // end. Returns which addresses already had a session, and the context that
  // carries the cache (no map and the same context when addresses is empty).
  Result<std::pair<std::map<std::string, bool>, Context>> WithCachedSessions(const Context& ctx,
                                                                             const std::vector<std::string>& addresses);
  // Writes every session changed under the context's cache and empties it.
  Status PutCachedSessions(const Context& ctx);

  static constexpr std::string_view kTypeName = "store.Device";

 private:
  DeviceFieldLock field_lock_;
};

// Identity and keys print as "[redacted]".
void FormatTo(std::string& out, const Device& d, const FormatSpec& spec);

}  // namespace kestrel::store
