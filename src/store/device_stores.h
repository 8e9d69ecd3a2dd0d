// The one object behind a Device's twelve per-device store handles. The
// handles never change once the Device exists; what this object forwards to
// does, once each way: from a failing stand-in (no JID yet) to the SQL stores
// at the first save, and to the deleted device's stand-in at Delete. Readers
// on other threads copy the handles freely and need no lock: every call
// reads the current target with one atomic load.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "store/noop_store.h"
#include "store/store.h"

namespace kestrel::store {

class DeviceStores final : public AllSessionSpecificStores {
 public:
  // unbound: the error of every call before Bind; deleted: the one after MarkDeleted.
  DeviceStores(Error unbound, Error deleted);
  DeviceStores(const DeviceStores&) = delete;
  DeviceStores& operator=(const DeviceStores&) = delete;

  // Forwards every later call to stores. Only the first call counts, and none after MarkDeleted.
  void Bind(std::shared_ptr<AllSessionSpecificStores> stores);
  // From now on every call fails with the deleted error (the event buffer does nothing). Final.
  void MarkDeleted();

  Status PutIdentity(const Context& c, const std::string& a, const Key32& k) override {
    return T().PutIdentity(c, a, k);
  }
  Status DeleteAllIdentities(const Context& c, const std::string& n) override { return T().DeleteAllIdentities(c, n); }
  Status DeleteIdentity(const Context& c, const std::string& a) override { return T().DeleteIdentity(c, a); }
  Result<bool> IsTrustedIdentity(const Context& c, const std::string& a, const Key32& k) override {
    return T().IsTrustedIdentity(c, a, k);
  }

  Result<Bytes> GetSession(const Context& c, const std::string& a) override { return T().GetSession(c, a); }
  Result<bool> HasSession(const Context& c, const std::string& a) override { return T().HasSession(c, a); }
  Result<std::map<std::string, Bytes>> GetManySessions(const Context& c, const std::vector<std::string>& a) override {
    return T().GetManySessions(c, a);
  }
  Status PutSession(const Context& c, const std::string& a, ByteView s) override { return T().PutSession(c, a, s); }
  Status PutManySessions(const Context& c, const std::map<std::string, Bytes>& s) override {
    return T().PutManySessions(c, s);
  }
  Status DeleteAllSessions(const Context& c, const std::string& n) override { return T().DeleteAllSessions(c, n); }
  Status DeleteSession(const Context& c, const std::string& a) override { return T().DeleteSession(c, a); }
  Status MigratePNToLID(const Context& c, const types::JID& pn, const types::JID& lid) override {
    return T().MigratePNToLID(c, pn, lid);
  }

  Result<std::vector<PreKey>> GetOrGenPreKeys(const Context& c, uint32_t n) override {
    return T().GetOrGenPreKeys(c, n);
  }
  Result<PreKey> GenOnePreKey(const Context& c) override { return T().GenOnePreKey(c); }
  Result<std::optional<PreKey>> GetPreKey(const Context& c, uint32_t id) override { return T().GetPreKey(c, id); }
  Status RemovePreKey(const Context& c, uint32_t id) override { return T().RemovePreKey(c, id); }
  Status MarkPreKeysAsUploaded(const Context& c, uint32_t id) override { return T().MarkPreKeysAsUploaded(c, id); }
  Result<int> UploadedPreKeyCount(const Context& c) override { return T().UploadedPreKeyCount(c); }

  Status PutSenderKey(const Context& c, const std::string& g, const std::string& u, ByteView s) override {
    return T().PutSenderKey(c, g, u, s);
  }
  Result<Bytes> GetSenderKey(const Context& c, const std::string& g, const std::string& u) override {
    return T().GetSenderKey(c, g, u);
  }

  Status PutAppStateSyncKey(const Context& c, ByteView id, const AppStateSyncKey& k) override {
    return T().PutAppStateSyncKey(c, id, k);
  }
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& c, ByteView id) override {
    return T().GetAppStateSyncKey(c, id);
  }
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& c) override {
    return T().GetAllAppStateSyncKeys(c);
  }
  Result<Bytes> GetLatestAppStateSyncKeyID(const Context& c) override { return T().GetLatestAppStateSyncKeyID(c); }

  Status PutAppStateVersion(const Context& c, const std::string& n, uint64_t v, const AppStateHash& h) override {
    return T().PutAppStateVersion(c, n, v, h);
  }
  Result<std::pair<uint64_t, AppStateHash>> GetAppStateVersion(const Context& c, const std::string& n) override {
    return T().GetAppStateVersion(c, n);
  }
  Status DeleteAppStateVersion(const Context& c, const std::string& n) override {
    return T().DeleteAppStateVersion(c, n);
  }
  Status PutAppStateMutationMACs(const Context& c, const std::string& n, uint64_t v,
                                 const std::vector<AppStateMutationMAC>& m) override {
    return T().PutAppStateMutationMACs(c, n, v, m);
  }
  Status DeleteAppStateMutationMACs(const Context& c, const std::string& n, const std::vector<Bytes>& m) override {
    return T().DeleteAppStateMutationMACs(c, n, m);
  }
  Result<Bytes> GetAppStateMutationMAC(const Context& c, const std::string& n, ByteView m) override {
    return T().GetAppStateMutationMAC(c, n, m);
  }
  Status DoAppStateTxn(const Context& c, const std::function<Status(const Context&)>& fn) override {
    return T().DoAppStateTxn(c, fn);
  }

  Result<std::pair<bool, std::string>> PutPushName(const Context& c, const types::JID& u,
                                                   const std::string& n) override {
    return T().PutPushName(c, u, n);
  }
  Result<std::pair<bool, std::string>> PutBusinessName(const Context& c, const types::JID& u,
                                                       const std::string& n) override {
    return T().PutBusinessName(c, u, n);
  }
  Status PutContactName(const Context& c, const types::JID& u, const std::string& f, const std::string& n) override {
    return T().PutContactName(c, u, f, n);
  }
  Status PutAllContactNames(const Context& c, const std::vector<ContactEntry>& e) override {
    return T().PutAllContactNames(c, e);
  }
  Status PutManyRedactedPhones(const Context& c, const std::vector<RedactedPhoneEntry>& e) override {
    return T().PutManyRedactedPhones(c, e);
  }
  Result<ContactInfo> GetContact(const Context& c, const types::JID& u) override { return T().GetContact(c, u); }
  Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Context& c) override { return T().GetAllContacts(c); }

  Status PutMutedUntil(const Context& c, const types::JID& j, TimePoint t) override {
    return T().PutMutedUntil(c, j, t);
  }
  Status PutPinned(const Context& c, const types::JID& j, bool p) override { return T().PutPinned(c, j, p); }
  Status PutArchived(const Context& c, const types::JID& j, bool a) override { return T().PutArchived(c, j, a); }
  Status PutWASARootSecretID(const Context& c, const types::JID& j, const std::string& id) override {
    return T().PutWASARootSecretID(c, j, id);
  }
  Result<std::string> GetWASARootSecretID(const Context& c, const types::JID& j) override {
    return T().GetWASARootSecretID(c, j);
  }
  Result<LocalChatSettings> GetChatSettings(const Context& c, const types::JID& j) override {
    return T().GetChatSettings(c, j);
  }

  Status PutMessageSecrets(const Context& c, const std::vector<MessageSecretInsert>& i) override {
    return T().PutMessageSecrets(c, i);
  }
  Status PutMessageSecret(const Context& c, const types::JID& chat, const types::JID& sender, const std::string& id,
                          ByteView s) override {
    return T().PutMessageSecret(c, chat, sender, id, s);
  }
  Result<std::pair<Bytes, types::JID>> GetMessageSecret(const Context& c, const types::JID& chat,
                                                        const types::JID& sender, const std::string& id) override {
    return T().GetMessageSecret(c, chat, sender, id);
  }

  Status PutPrivacyTokens(const Context& c, const std::vector<PrivacyToken>& t) override {
    return T().PutPrivacyTokens(c, t);
  }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& c, const types::JID& u) override {
    return T().GetPrivacyToken(c, u);
  }
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context& c, TimePoint b) override {
    return T().DeleteExpiredPrivacyTokens(c, b);
  }

  Status PutNCTSalt(const Context& c, ByteView s) override { return T().PutNCTSalt(c, s); }
  Result<Bytes> GetNCTSalt(const Context& c) override { return T().GetNCTSalt(c); }
  Status DeleteNCTSalt(const Context& c) override { return T().DeleteNCTSalt(c); }

  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& c, const Hash32& h) override {
    return T().GetBufferedEvent(c, h);
  }
  Status PutBufferedEvent(const Context& c, const Hash32& h, ByteView p, TimePoint t) override {
    return T().PutBufferedEvent(c, h, p, t);
  }
  Status DoDecryptionTxn(const Context& c, const std::function<Status(const Context&)>& fn) override {
    return T().DoDecryptionTxn(c, fn);
  }
  Status ClearBufferedEventPlaintext(const Context& c, const Hash32& h) override {
    return T().ClearBufferedEventPlaintext(c, h);
  }
  Status DeleteOldBufferedHashes(const Context& c) override { return T().DeleteOldBufferedHashes(c); }
  Result<std::pair<std::string, Bytes>> GetOutgoingEvent(const Context& c, const types::JID& chat,
                                                         const types::JID& alt, const std::string& id) override {
    return T().GetOutgoingEvent(c, chat, alt, id);
  }
  Status AddOutgoingEvent(const Context& c, const types::JID& chat, const std::string& id, const std::string& f,
                          ByteView p) override {
    return T().AddOutgoingEvent(c, chat, id, f, p);
  }
  Status DeleteOldOutgoingEvents(const Context& c) override { return T().DeleteOldOutgoingEvents(c); }

 private:
  // The current target; every object it can point at lives as long as this one.
  AllSessionSpecificStores& T() const { return *current_.load(std::memory_order_acquire); }

  NoopStore unbound_;
  NoopStore deleted_;
  std::mutex mu_;  // orders Bind against MarkDeleted
  std::shared_ptr<AllSessionSpecificStores> bound_;
  std::atomic<AllSessionSpecificStores*> current_;
};

}  // namespace kestrel::store
