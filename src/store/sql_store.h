// The SQL implementation of the twelve per-device stores, one instance per
// device, on the container's database.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/database.h"
#include "store/store.h"

namespace kestrel::store {

class Container;

// "database returned byte array with illegal length"
extern const Error kErrInvalidLength;

// Escapes "\", "%" and "_" for a LIKE pattern written with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

class SQLStore final : public AllSessionSpecificStores, public std::enable_shared_from_this<SQLStore> {
 public:
  SQLStore(std::shared_ptr<Container> container, std::string jid);

  const std::string& JID() const { return jid_; }

  // IdentityStore
  Status PutIdentity(const Context& ctx, const std::string& address, const Key32& key) override;
  Status DeleteAllIdentities(const Context& ctx, const std::string& name) override;
  Status DeleteIdentity(const Context& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, const Key32& key) override;

  // SessionStore
  Result<Bytes> GetSession(const Context& ctx, const std::string& address) override;
  Result<bool> HasSession(const Context& ctx, const std::string& address) override;
  Result<std::map<std::string, Bytes>> GetManySessions(const Context& ctx,
                                                       const std::vector<std::string>& addresses) override;
  Status PutSession(const Context& ctx, const std::string& address, ByteView session) override;
  Status PutManySessions(const Context& ctx, const std::map<std::string, Bytes>& sessions) override;
  Status DeleteAllSessions(const Context& ctx, const std::string& name) override;
  Status DeleteSession(const Context& ctx, const std::string& address) override;
  Status MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) override;

  // PreKeyStore
  Result<std::vector<PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) override;
  Result<PreKey> GenOnePreKey(const Context& ctx) override;
  Result<std::optional<PreKey>> GetPreKey(const Context& ctx, uint32_t id) override;
  Status RemovePreKey(const Context& ctx, uint32_t id) override;
  Status MarkPreKeysAsUploaded(const Context& ctx, uint32_t up_to_id) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // SenderKeyStore
  Status PutSenderKey(const Context& ctx, const std::string& group, const std::string& user, ByteView session) override;
  Result<Bytes> GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) override;

  // AppStateSyncKeyStore
  Status PutAppStateSyncKey(const Context& ctx, ByteView id, const AppStateSyncKey& key) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, ByteView id) override;
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) override;
  Result<Bytes> GetLatestAppStateSyncKeyID(const Context& ctx) override;

  // AppStateStore
  Status PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                            const AppStateHash& hash) override;
  Result<std::pair<uint64_t, AppStateHash>> GetAppStateVersion(const Context& ctx, const std::string& name) override;
  Status DeleteAppStateVersion(const Context& ctx, const std::string& name) override;
  Status PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                 const std::vector<AppStateMutationMAC>& macs) override;
  Status DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                    const std::vector<Bytes>& index_macs) override;
  Result<Bytes> GetAppStateMutationMAC(const Context& ctx, const std::string& name, ByteView index_mac) override;
  Status DoAppStateTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override;

  // ContactStore
  Result<std::pair<bool, std::string>> PutPushName(const Context& ctx, const types::JID& user,
                                                   const std::string& push_name) override;
  Result<std::pair<bool, std::string>> PutBusinessName(const Context& ctx, const types::JID& user,
                                                       const std::string& business_name) override;
  Status PutContactName(const Context& ctx, const types::JID& user, const std::string& first_name,
                        const std::string& full_name) override;
  Status PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) override;
  Status PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) override;
  Result<ContactInfo> GetContact(const Context& ctx, const types::JID& user) override;
  Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Context& ctx) override;

  // ChatSettingsStore
  Status PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint muted_until) override;
  Status PutPinned(const Context& ctx, const types::JID& chat, bool pinned) override;
  Status PutArchived(const Context& ctx, const types::JID& chat, bool archived) override;
  Status PutWASARootSecretID(const Context& ctx, const types::JID& chat, const std::string& id) override;
  Result<std::string> GetWASARootSecretID(const Context& ctx, const types::JID& chat) override;
  Result<LocalChatSettings> GetChatSettings(const Context& ctx, const types::JID& chat) override;

  // MsgSecretStore
  Status PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) override;
  Status PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender, const std::string& id,
                          ByteView secret) override;
  Result<std::pair<Bytes, types::JID>> GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                        const types::JID& sender, const std::string& id) override;

  // PrivacyTokenStore
  Status PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const types::JID& user) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, TimePoint before) override;

  // NCTSaltStore
  Status PutNCTSalt(const Context& ctx, ByteView salt) override;
  Result<Bytes> GetNCTSalt(const Context& ctx) override;
  Status DeleteNCTSalt(const Context& ctx) override;

  // EventBuffer
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash) override;
  Status PutBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash, ByteView plaintext,
                          TimePoint server_timestamp) override;
  Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override;
  Status ClearBufferedEventPlaintext(const Context& ctx, const Hash32& ciphertext_hash) override;
  Status DeleteOldBufferedHashes(const Context& ctx) override;
  Result<std::pair<std::string, Bytes>> GetOutgoingEvent(const Context& ctx, const types::JID& chat,
                                                         const types::JID& alt_chat, const std::string& id) override;
  Status AddOutgoingEvent(const Context& ctx, const types::JID& chat, const std::string& id, const std::string& format,
                          ByteView plaintext) override;
  Status DeleteOldOutgoingEvents(const Context& ctx) override;

 private:
  Database& db() const;
  // Copies the PN user's rows to the LID user and deletes the originals; returns the rows copied.
  Result<int64_t> MigrateTable(const Context& ctx, std::string_view migrate, std::string_view del,
                               const std::string& pn_user, const std::string& lid_user, std::string_view what);
  Status LockPreKeyAllocation(const Context& tx);
  Result<uint32_t> NextPreKeyID(const Context& ctx);
  Result<PreKey> GenPreKey(const Context& ctx, uint32_t id, bool uploaded);
  // Entries cached inside a transaction may hold rows that a rollback takes
  // back; the cache is emptied if that happens.
  void ForgetContactsOnRollback(const Context& tx);
  // Contact lookup through the cache; contact_mu_ held.
  Result<ContactInfo> LookupContact(const Context& ctx, const types::JID& user);
  Result<std::pair<bool, std::string>> PutContactColumn(const Context& ctx, const types::JID& user,
                                                        const std::string& value, std::string ContactInfo::*field,
                                                        std::string_view column);
  Status PutChatSetting(const Context& ctx, const types::JID& chat, std::string_view column, Value value);

  std::shared_ptr<Container> container_;
  std::string jid_;

  std::mutex prekey_mu_;
  std::mutex contact_mu_;
  std::map<types::JID, ContactInfo> contact_cache_;
  std::mutex migrated_mu_;
  std::set<std::string> migrated_pn_sessions_;
};

}  // namespace kestrel::store
