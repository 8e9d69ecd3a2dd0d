// Stands in for the stores of a deleted device: every operation fails with
// the configured error, except the event buffer, which quietly does nothing.
#pragma once

#include "store/store.h"

namespace kestrel::store {

// The methods fall into two groups, and a method added to the interface has to be put in one of
// them: those that return Error_ without looking at their arguments, and the event buffer ones
// near the end, which report success. The failing ones do not look at the context either, so a
// cancelled caller still gets the configured error and not a cancellation.
class NoopStore final : public AllSessionSpecificStores {
 public:
  // Explicit, so that an Error is not turned into a store by an implicit conversion.
  explicit NoopStore(Error error) : Error_(std::move(error)) {}
  // The reference points into this object and must not outlive it.
  const kestrel::Error& error() const { return Error_; }

  Status PutIdentity(const Context&, const std::string&, const Key32&) override { return Fail(Error_); }
  Status DeleteAllIdentities(const Context&, const std::string&) override { return Fail(Error_); }
  Status DeleteIdentity(const Context&, const std::string&) override { return Fail(Error_); }
  // An error and not false: false would be a verdict on the key, while here no comparison took
  // place.
  Result<bool> IsTrustedIdentity(const Context&, const std::string&, const Key32&) override { return Fail(Error_); }

  Result<Bytes> GetSession(const Context&, const std::string&) override { return Fail(Error_); }
  // Fails for the same reason as IsTrustedIdentity: false would claim that a lookup had been made.
  Result<bool> HasSession(const Context&, const std::string&) override { return Fail(Error_); }
  // The call fails as a whole, even for an empty list of addresses; there is no partial map to
  // read.
  Result<std::map<std::string, Bytes>> GetManySessions(const Context&, const std::vector<std::string>&) override {
    return Fail(Error_);
  }
  Status PutSession(const Context&, const std::string&, ByteView) override { return Fail(Error_); }
  Status PutManySessions(const Context&, const std::map<std::string, Bytes>&) override { return Fail(Error_); }
  Status DeleteAllSessions(const Context&, const std::string&) override { return Fail(Error_); }
  Status DeleteSession(const Context&, const std::string&) override { return Fail(Error_); }
  Status MigratePNToLID(const Context&, const types::JID&, const types::JID&) override { return Fail(Error_); }

  // The count is ignored, so asking for 0 keys fails as well. No key pair is generated here or in
  // GenOnePreKey, since nothing could keep it for later use.
  Result<std::vector<PreKey>> GetOrGenPreKeys(const Context&, uint32_t) override { return Fail(Error_); }
  Result<PreKey> GenOnePreKey(const Context&) override { return Fail(Error_); }
  // The result has three outcomes: an error, an empty optional and a key. Returning the error
  // keeps this case apart from the empty optional, which would mean that the id was looked up and
  // not found.
  Result<std::optional<PreKey>> GetPreKey(const Context&, uint32_t) override { return Fail(Error_); }
  Status RemovePreKey(const Context&, uint32_t) override { return Fail(Error_); }
  Status MarkPreKeysAsUploaded(const Context&, uint32_t) override { return Fail(Error_); }
  // A count of 0 would look like a real answer, so the caller gets the error instead.
  Result<int> UploadedPreKeyCount(const Context&) override { return Fail(Error_); }

  Status PutSenderKey(const Context&, const std::string&, const std::string&, ByteView) override {
    return Fail(Error_);
  }
  Result<Bytes> GetSenderKey(const Context&, const std::string&, const std::string&) override { return Fail(Error_); }

  Status PutAppStateSyncKey(const Context&, ByteView, const AppStateSyncKey&) override { return Fail(Error_); }
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context&, ByteView) override { return Fail(Error_); }
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context&) override { return Fail(Error_); }
  Result<Bytes> GetLatestAppStateSyncKeyID(const Context&) override { return Fail(Error_); }

  Status PutAppStateVersion(const Context&, const std::string&, uint64_t, const AppStateHash&) override {
    return Fail(Error_);
  }
  // A failed result holds no pair, so callers must check it before reading a version; a version of
  // 0 with a blank hash would pass for stored state.
  Result<std::pair<uint64_t, AppStateHash>> GetAppStateVersion(const Context&, const std::string&) override {
    return Fail(Error_);
  }
  Status DeleteAppStateVersion(const Context&, const std::string&) override { return Fail(Error_); }
  Status PutAppStateMutationMACs(const Context&, const std::string&, uint64_t,
                                 const std::vector<AppStateMutationMAC>&) override {
    return Fail(Error_);
  }
  Status DeleteAppStateMutationMACs(const Context&, const std::string&, const std::vector<Bytes>&) override {
    return Fail(Error_);
  }
  Result<Bytes> GetAppStateMutationMAC(const Context&, const std::string&, ByteView) override { return Fail(Error_); }
  // The callback is not run at all, so none of its side effects happen. DoDecryptionTxn below does
  // the opposite and runs its callback.
  Status DoAppStateTxn(const Context&, const std::function<Status(const Context&)>&) override { return Fail(Error_); }

  Result<std::pair<bool, std::string>> PutPushName(const Context&, const types::JID&, const std::string&) override {
    return Fail(Error_);
  }
  Result<std::pair<bool, std::string>> PutBusinessName(const Context&, const types::JID&, const std::string&) override {
    return Fail(Error_);
  }
  Status PutContactName(const Context&, const types::JID&, const std::string&, const std::string&) override {
    return Fail(Error_);
  }
  Status PutAllContactNames(const Context&, const std::vector<ContactEntry>&) override { return Fail(Error_); }
  Status PutManyRedactedPhones(const Context&, const std::vector<RedactedPhoneEntry>&) override { return Fail(Error_); }
  Result<ContactInfo> GetContact(const Context&, const types::JID&) override { return Fail(Error_); }
  // An empty map would be taken for an account without contacts; the error says that the contacts
  // could not be read.
  Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Context&) override { return Fail(Error_); }

  Status PutMutedUntil(const Context&, const types::JID&, TimePoint) override { return Fail(Error_); }
  Status PutPinned(const Context&, const types::JID&, bool) override { return Fail(Error_); }
  Status PutArchived(const Context&, const types::JID&, bool) override { return Fail(Error_); }
  Status PutWASARootSecretID(const Context&, const types::JID&, const std::string&) override { return Fail(Error_); }
  Result<std::string> GetWASARootSecretID(const Context&, const types::JID&) override { return Fail(Error_); }
  // No default settings are made up here: a caller that wants defaults for a missing chat has to
  // handle the error itself.
  Result<LocalChatSettings> GetChatSettings(const Context&, const types::JID&) override { return Fail(Error_); }

  Status PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override { return Fail(Error_); }
  Status PutMessageSecret(const Context&, const types::JID&, const types::JID&, const std::string&, ByteView) override {
    return Fail(Error_);
  }
  Result<std::pair<Bytes, types::JID>> GetMessageSecret(const Context&, const types::JID&, const types::JID&,
                                                        const std::string&) override {
    return Fail(Error_);
  }

  Status PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) override { return Fail(Error_); }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const types::JID&) override {
    return Fail(Error_);
  }
  // Gives the error and not a count of 0, which would report a finished clean-up.
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context&, TimePoint) override { return Fail(Error_); }

  Status PutNCTSalt(const Context&, ByteView) override { return Fail(Error_); }
  Result<Bytes> GetNCTSalt(const Context&) override { return Fail(Error_); }
  Status DeleteNCTSalt(const Context&) override { return Fail(Error_); }

  // The event buffer keeps working without storage, so that message handling
  // after a logout does not fail on it.
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&, const Hash32&) override {
    // A success that holds an empty optional, in other words "not buffered". The type is spelled
    // out so that the Result carries a value; a hash just given to PutBufferedEvent is still not
    // found here.
    return std::optional<BufferedEvent>();
  }
  Status PutBufferedEvent(const Context&, const Hash32&, ByteView, TimePoint) override { return Ok(); }
  // Runs the callback once, directly on the caller's context, and passes its status on unchanged.
  // No transaction is opened, so nothing is rolled back when it fails. If the callback uses one of
  // the failing methods above and returns that status, Error_ comes out here too.
  Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override {
    return fn(ctx);
  }
  Status ClearBufferedEventPlaintext(const Context&, const Hash32&) override { return Ok(); }
  Status DeleteOldBufferedHashes(const Context&) override { return Ok(); }
  Result<std::pair<std::string, Bytes>> GetOutgoingEvent(const Context&, const types::JID&, const types::JID&,
                                                         const std::string&) override {
    // The return type has no empty optional, so "nothing stored" is a successful pair of an empty
    // string and empty bytes. Callers see it by the empty contents, not by an error.
    return std::pair<std::string, Bytes>();
  }
  // The event is dropped: Ok means only that the caller may go on, and a later GetOutgoingEvent
  // still returns the empty pair.
  Status AddOutgoingEvent(const Context&, const types::JID&, const std::string&, const std::string&,
                          ByteView) override {
    return Ok();
  }
  Status DeleteOldOutgoingEvents(const Context&) override { return Ok(); }

 private:
  // Set by the constructor and not assigned by any method, so all failing calls report the same
  // error for the life of the store.
  kestrel::Error Error_;
};

}  // namespace kestrel::store
