// The store interfaces through which the protocol client reaches all
// persistent state. Every operation takes the call context first; a
// transaction carried in it is joined. A missing row is an empty result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "store/key_pair.h"
#include "store/store_types.h"

namespace kestrel::store {

// A forward declaration is enough because DeviceContainer only passes Device by reference; code
// that implements it needs the full type.
class Device;

// Addresses and names are both plain strings, so the compiler does not notice when one is passed
// for the other. DeleteAllIdentities takes a name, the other methods a full address.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Status PutIdentity(const Context& ctx, const std::string& address, const Key32& key) = 0;
  virtual Status DeleteAllIdentities(const Context& ctx, const std::string& name) = 0;
  virtual Status DeleteIdentity(const Context& ctx, const std::string& address) = 0;
  // The Result tests true as soon as the lookup worked, whatever the answer was. Callers must
  // check it for failure first and then read the bool inside.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, const Key32& key) = 0;
};

// Sessions cross this interface as plain bytes, so encoding and decoding them is the caller's
// work.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // No session is reported as empty bytes, not as an error, so callers test for emptiness before
  // decoding.
  virtual Result<Bytes> GetSession(const Context& ctx, const std::string& address) = 0;
  // As with IsTrustedIdentity, a successful Result may still hold false.
  virtual Result<bool> HasSession(const Context& ctx, const std::string& address) = 0;
  // Results are keyed by address and not by position, and an address listed twice yields a single
  // entry. Look each one up instead of walking both containers in step.
  virtual Result<std::map<std::string, Bytes>> GetManySessions(const Context& ctx,
                                                               const std::vector<std::string>& addresses) = 0;
  virtual Status PutSession(const Context& ctx, const std::string& address, ByteView session) = 0;
  // The map allows one session per address, so a batch cannot contain two competing versions.
  virtual Status PutManySessions(const Context& ctx, const std::map<std::string, Bytes>& sessions) = 0;
  virtual Status DeleteAllSessions(const Context& ctx, const std::string& name) = 0;
  virtual Status DeleteSession(const Context& ctx, const std::string& address) = 0;
  // The phone number JID comes first here, while LIDStore::PutLIDMapping takes the LID first. Both
  // have the same type, so swapped arguments still compile.
  virtual Status MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) = 0;
};

// Keys are handed out by value and addressed by a uint32_t id afterwards, so the id has to be kept
// in order to fetch or remove one later.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<std::vector<PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) = 0;
  virtual Result<PreKey> GenOnePreKey(const Context& ctx) = 0;
  // Failure and absence are separate: an error means that the lookup did not work, an empty
  // optional that no key has this id.
  virtual Result<std::optional<PreKey>> GetPreKey(const Context& ctx, uint32_t id) = 0;
  virtual Status RemovePreKey(const Context& ctx, uint32_t id) = 0;
  // Takes one id as a bound and returns only a status; the resulting total has to be read through
  // UploadedPreKeyCount.
  virtual Status MarkPreKeysAsUploaded(const Context& ctx, uint32_t up_to_id) = 0;
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

// A sender key is identified by group and user together. Both are strings, so keep the order the
// same in the two calls.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Status PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                              ByteView session) = 0;
  virtual Result<Bytes> GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) = 0;
};

// AppStateSyncKey has no id field, which is why the id is passed beside it. Records from
// GetAllAppStateSyncKeys therefore come back without their ids.
class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Status PutAppStateSyncKey(const Context& ctx, ByteView id, const AppStateSyncKey& key) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, ByteView id) = 0;
  virtual Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) = 0;
  // Gives only the id, empty when there is no key; the key itself takes a second call to
  // GetAppStateSyncKey.
  virtual Result<Bytes> GetLatestAppStateSyncKeyID(const Context& ctx) = 0;
};

// State is kept per collection name. Writing a version and writing its MACs are separate calls, so
// group them in DoAppStateTxn when they have to agree.
class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Status PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                    const AppStateHash& hash) = 0;
  // The pair has no flag for a missing row, unlike the optional returned by GetAppStateSyncKey.
  virtual Result<std::pair<uint64_t, AppStateHash>> GetAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Status DeleteAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Status PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                         const std::vector<AppStateMutationMAC>& macs) = 0;
  // MACs are written with a version, but deleting and reading go by name and index MAC alone.
  virtual Status DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                            const std::vector<Bytes>& index_macs) = 0;
  virtual Result<Bytes> GetAppStateMutationMAC(const Context& ctx, const std::string& name, ByteView index_mac) = 0;
  // Runs fn in one transaction (joined when ctx already holds one), so that a
  // collection's version, its MACs and what was derived from them are stored
  // together or not at all.
  virtual Status DoAppStateTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // (changed, previous name)
  virtual Result<std::pair<bool, std::string>> PutPushName(const Context& ctx, const types::JID& user,
                                                           const std::string& push_name) = 0;
  virtual Result<std::pair<bool, std::string>> PutBusinessName(const Context& ctx, const types::JID& user,
                                                               const std::string& business_name) = 0;
  // First name comes before full name, the same order as in ContactEntry; both are strings, so a
  // swap compiles.
  virtual Status PutContactName(const Context& ctx, const types::JID& user, const std::string& first_name,
                                const std::string& full_name) = 0;
  virtual Status PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual Status PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  // An unknown user is a successful result whose Found is false, so check that before using the
  // names.
  virtual Result<ContactInfo> GetContact(const Context& ctx, const types::JID& user) = 0;
  // Entries are sorted by the ordering of JID, not by name.
  virtual Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // For a mute without end pass MutedForever(), not a date chosen by the caller.
  virtual Status PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint muted_until) = 0;
  virtual Status PutPinned(const Context& ctx, const types::JID& chat, bool pinned) = 0;
  virtual Status PutArchived(const Context& ctx, const types::JID& chat, bool archived) = 0;
  virtual Status PutWASARootSecretID(const Context& ctx, const types::JID& chat, const std::string& id) = 0;
  virtual Result<std::string> GetWASARootSecretID(const Context& ctx, const types::JID& chat) = 0;
  // Found tells a chat without stored settings from one whose settings all have default values.
  virtual Result<LocalChatSettings> GetChatSettings(const Context& ctx, const types::JID& chat) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Each insert bundles the same four values that PutMessageSecret takes one by one.
  virtual Status PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
  virtual Status PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                  const std::string& id, ByteView secret) = 0;
  // (secret, stored sender)
  virtual Result<std::pair<Bytes, types::JID>> GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                                const types::JID& sender, const std::string& id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Status PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const types::JID& user) = 0;
  // The caller chooses the cutoff, unlike EventBuffer's cleanup methods, which take none and leave
  // the age limit to the implementation.
  virtual Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, TimePoint before) = 0;
};

// No method takes a key, so one store object offers its callers a single salt. Empty bytes from
// GetNCTSalt mean that there is none.
class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Status PutNCTSalt(const Context& ctx, ByteView salt) = 0;
  virtual Result<Bytes> GetNCTSalt(const Context& ctx) = 0;
  virtual Status DeleteNCTSalt(const Context& ctx) = 0;
};

using Hash32 = std::array<uint8_t, 32>;

// Holds two unrelated sets of records: incoming events found by the hash of their ciphertext, and
// outgoing ones found by chat and message id.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  // Success has three outcomes: an empty optional for an unknown hash, an event with its
  // Plaintext, or an event without one.
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash) = 0;
  virtual Status PutBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash, ByteView plaintext,
                                  TimePoint server_timestamp) = 0;
  // Work that belongs to the transaction must use the context given to fn, since that is the one
  // carrying it.
  virtual Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) = 0;
  virtual Status ClearBufferedEventPlaintext(const Context& ctx, const Hash32& ciphertext_hash) = 0;
  virtual Status DeleteOldBufferedHashes(const Context& ctx) = 0;
  // (format, plaintext); kErrNoRows when nothing is stored.
  virtual Result<std::pair<std::string, Bytes>> GetOutgoingEvent(const Context& ctx, const types::JID& chat,
                                                                 const types::JID& alt_chat, const std::string& id) = 0;
  // An event is stored under one chat, whereas GetOutgoingEvent also accepts an alternative chat
  // to look under.
  virtual Status AddOutgoingEvent(const Context& ctx, const types::JID& chat, const std::string& id,
                                  const std::string& format, ByteView plaintext) = 0;
  virtual Status DeleteOldOutgoingEvents(const Context& ctx) = 0;
};

// Not a base of AllSessionSpecificStores, so these mappings are reached through a separate
// interface and not through the per-device object.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) = 0;
  virtual Result<types::JID> GetPNForLID(const Context& ctx, const types::JID& lid) = 0;
  // As with GetManySessions, read the result by key, not by position in the request.
  virtual Result<std::map<types::JID, types::JID>> GetManyLIDsForPNs(const Context& ctx,
                                                                     const std::vector<types::JID>& pns) = 0;
  virtual Status PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) = 0;
  virtual Status PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // The device is passed as a mutable reference, so an implementation may update it while saving;
  // DeleteDevice cannot.
  virtual Status PutDevice(const Context& ctx, Device& device) = 0;
  virtual Status DeleteDevice(const Context& ctx, const Device& device) = 0;
};

// The twelve per-device stores, implemented by one object per device.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace kestrel::store
