/*
 * Runs the SQL store of one saved device against a new, upgraded database on SQLite, PostgreSQL
 * and PgBouncer. A test writes through the device's stores, then checks the outcome either by
 * reading back through the same store or by counting rows with raw SQL on the shared handle, which
 * also exposes what a cache would hide. Raw SQL is used as well to plant rows the stores would not
 * write themselves. Tests that need log lines open a second container on the same handle, and the
 * event buffer tests replace the container's clock so that age depends on the test alone.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/sql_store.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

using std::chrono::seconds;

// Each test gets its own database, so row counts can omit the owner column unless the test saves a
// second device.
class SQLStoreTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base builds container_, which the next statement dereferences, so it has to run first.
    EngineFixture::SetUp();
    device_ = SaveNewDevice(*container_, "1000:5@s.whatsapp.net");
  }
  // Fills all 32 bytes with one value, so keys made from different numbers differ in every
  // position.
  Key32 Key(uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
  }
  std::shared_ptr<Device> device_;
};

// Identities and sessions

TEST_P(SQLStoreTest, IdentityTrust) {
  auto& ids = *device_->Identities;
  EXPECT_TRUE(ids.IsTrustedIdentity(ctx_, "77:1", Key(1)).value());  // never seen
  ASSERT_TRUE(ids.PutIdentity(ctx_, "77:1", Key(1)));
  EXPECT_TRUE(ids.IsTrustedIdentity(ctx_, "77:1", Key(1)).value());
  EXPECT_FALSE(ids.IsTrustedIdentity(ctx_, "77:1", Key(2)).value());
  // Storing a second key replaces the first, so trust moves from Key(1) to Key(2) for this
  // address.
  ASSERT_TRUE(ids.PutIdentity(ctx_, "77:1", Key(2)));
  EXPECT_TRUE(ids.IsTrustedIdentity(ctx_, "77:1", Key(2)).value());
  // The column's CHECK would refuse a 31-byte identity, so it has to be lifted before the raw
  // update can plant one.
  DropCheck("kestrel_identity_keys", "identity");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE kestrel_identity_keys SET identity=$1", {Bytes(31, 0)}));
  // A stored key of the wrong length must come back as an error. A plain false would look the same
  // as a contact whose identity has changed.
  auto bad = ids.IsTrustedIdentity(ctx_, "77:1", Key(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "database returned byte array with illegal length");
}

// "_" and "%" in names are literal characters, never wildcards.
TEST_P(SQLStoreTest, LikePatternsNeverTouchOtherUsers) {
  // Each name catches a different matching mistake. Used as a raw pattern, "123_1:%" would also
  // match "12301:0" and "123a1:2", because "_" stands for any one character. "123_1x:0" shows that
  // the colon ends the user part, and the name with a backslash shows that the escape character is
  // itself taken literally.
  const std::vector<std::string> addresses = {"123_1:0",  "123_1:4", "12301:0",  "123a1:2",
                                              "123_1x:0", "123%:0",  "123\\_1:0"};
  for (const auto& a : addresses) {
    ASSERT_TRUE(device_->Identities->PutIdentity(ctx_, a, Key(1)));
    ASSERT_TRUE(device_->Sessions->PutSession(ctx_, a, Bytes{1}));
  }
  ASSERT_TRUE(device_->Identities->DeleteAllIdentities(ctx_, "123_1"));
  ASSERT_TRUE(device_->Sessions->DeleteAllSessions(ctx_, "123_1"));
  // As a pattern this name would match every address here that starts with 123 and ends in ":0";
  // as a literal it matches one.
  ASSERT_TRUE(device_->Identities->DeleteIdentity(ctx_, "123%:0"));
  ASSERT_TRUE(device_->Sessions->DeleteSession(ctx_, "123%:0"));
  for (const auto& a : addresses) {
    // Two rows go with the user "123_1" and one with the exact address "123%:0"; the other four
    // must survive in both tables.
    bool gone = a == "123_1:0" || a == "123_1:4" || a == "123%:0";
    EXPECT_EQ(device_->Sessions->HasSession(ctx_, a).value(), !gone) << a;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_identity_keys WHERE their_id=$1", {a}), gone ? 0 : 1) << a;
  }
}

TEST_P(SQLStoreTest, SessionsSingleAndMany) {
  auto& s = *device_->Sessions;
  // A missing session reads as an empty value and not as an error, so callers that need to know
  // whether one exists ask HasSession.
  EXPECT_TRUE(s.GetSession(ctx_, "1:0").value().empty());
  EXPECT_FALSE(s.HasSession(ctx_, "1:0").value());
  ASSERT_TRUE(s.PutSession(ctx_, "1:0", Bytes{1}));
  ASSERT_TRUE(s.PutSession(ctx_, "1:0", Bytes{2}));
  EXPECT_EQ(s.GetSession(ctx_, "1:0").value(), Bytes{2});
  EXPECT_TRUE(s.HasSession(ctx_, "1:0").value());
  ASSERT_TRUE(s.PutManySessions(ctx_, {{"2:0", Bytes{3}}, {"3:1", Bytes{4}}}));
  // An address without a session still gets an entry in the result, with empty bytes, so "9:9"
  // appears beside the two that were found.
  auto many = s.GetManySessions(ctx_, {"1:0", "3:1", "9:9"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::map<std::string, Bytes>{{"1:0", {2}}, {"3:1", {4}}, {"9:9", {}}}));
  EXPECT_TRUE(s.GetManySessions(ctx_, {}).value().empty());
  // Many at once overwrite what is there, and keep quotes, backslashes and NUL bytes as they are.
  const std::string odd = "5\"\\{,}:0";
  // The braces and the comma in the name are also syntax in PostgreSQL array literals, and the
  // value holds a backslash, a quote and a brace after its NUL byte. Any text encoding on the way
  // must escape all of these.
  ASSERT_TRUE(s.PutManySessions(ctx_, {{"1:0", Bytes{5}}, {odd, Bytes{0, 0x5c, 0x22, 0x7b}}}));
  EXPECT_EQ(s.GetManySessions(ctx_, {"1:0", odd}).value(),
            (std::map<std::string, Bytes>{{"1:0", {5}}, {odd, {0, 0x5c, 0x22, 0x7b}}}));
  ASSERT_TRUE(s.PutManySessions(ctx_, {}));
  // Another device's rows are separate.
  auto other = SaveNewDevice(*container_, "2000@s.whatsapp.net");
  // device_ holds a session for the same "1:0", so a lookup that ignored the owner would answer
  // true here.
  EXPECT_FALSE(other->Sessions->HasSession(ctx_, "1:0").value());
}

TEST_P(SQLStoreTest, MigratePNToLIDRewritesOnlyTheUserPrefix) {
  auto pn = MustJID("123@s.whatsapp.net");
  auto lid = MustJID("456@lid");
  // "1234:0" shares the prefix but is another user; "9123:0" holds the name elsewhere.
  for (const char* a : {"123:0", "123:7", "1234:0", "9123:0"}) {
    // The stored bytes spell the original address, so a row can still be traced to its source
    // after it has been renamed.
    ASSERT_TRUE(device_->Sessions->PutSession(ctx_, a, ToBytes(a)));
    ASSERT_TRUE(device_->Identities->PutIdentity(ctx_, a, Key(3)));
    ASSERT_TRUE(device_->SenderKeys->PutSenderKey(ctx_, "g@g.us", a, ToBytes(a)));
  }
  ASSERT_TRUE(device_->Sessions->PutSession(ctx_, "456_1:7", Bytes{0}));  // replaced by the moved row
  // The fixture's container was made with a null logger. This one shares its database but records
  // messages, which the test needs to check the migration's counts.
  auto log = std::make_shared<MemoryLogger>();
  auto c = Container::NewWithDB(db_, test_db_->dialect(), log).value();
  auto d = c->GetDevice(ctx_, *device_->ID).value();
  ASSERT_TRUE(d->Sessions->MigratePNToLID(ctx_, pn, lid));
  auto ids = db_->Query(ctx_, "SELECT their_id FROM kestrel_sessions ORDER BY their_id");
  std::vector<std::string> got;
  for (auto& r : ids->rows) {
    std::string s;
    ASSERT_TRUE(r.Scan(s));
    got.push_back(s);
  }
  // Five sessions become four: "123:0" is renamed to "456_1:0", and "123:7" takes the place of the
  // existing "456_1:7". The two lookalike names stay as they were.
  EXPECT_EQ(got, (std::vector<std::string>{"1234:0", "456_1:0", "456_1:7", "9123:0"}));
  // The content "123:7" proves that the moved row won over the one already stored under the target
  // name.
  EXPECT_EQ(d->Sessions->GetSession(ctx_, "456_1:7").value(), ToBytes("123:7"));
  // The underscore is escaped so that this count cannot take in a name with some other character
  // in that place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_identity_keys WHERE their_id LIKE '456\\_1:%' ESCAPE '\\'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sender_keys WHERE sender_id IN ('456_1:0', '456_1:7')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sender_keys WHERE sender_id LIKE '123:%'"), 0);
  EXPECT_TRUE(log->Contains("Migrated 2 sessions, 2 identity keys and 2 sender keys from 123 to 456_1"));
  // A second call for the same number is a no-op, even with new rows.
  ASSERT_TRUE(d->Sessions->PutSession(ctx_, "123:9", Bytes{1}));
  ASSERT_TRUE(d->Sessions->MigratePNToLID(ctx_, pn, lid));
  // The new row keeps its old name, which shows that the repeated call did not rewrite the table
  // again.
  EXPECT_TRUE(d->Sessions->HasSession(ctx_, "123:9").value());
  // A different number is not covered by the earlier call, so this one does search, finds nothing
  // and logs that instead of a count of zeros.
  ASSERT_TRUE(d->Sessions->MigratePNToLID(ctx_, MustJID("555@s.whatsapp.net"), MustJID("556@lid")));
  EXPECT_TRUE(log->Contains("No sessions or sender keys found to migrate from 555 to 556_1"));
}

TEST_P(SQLStoreTest, SenderKeys) {
  auto& sk = *device_->SenderKeys;
  EXPECT_TRUE(sk.GetSenderKey(ctx_, "g@g.us", "1:0").value().empty());
  ASSERT_TRUE(sk.PutSenderKey(ctx_, "g@g.us", "1:0", Bytes{1}));
  ASSERT_TRUE(sk.PutSenderKey(ctx_, "g@g.us", "1:0", Bytes{2}));
  ASSERT_TRUE(sk.PutSenderKey(ctx_, "h@g.us", "1:0", Bytes{3}));
  EXPECT_EQ(sk.GetSenderKey(ctx_, "g@g.us", "1:0").value(), Bytes{2});
  EXPECT_EQ(sk.GetSenderKey(ctx_, "h@g.us", "1:0").value(), Bytes{3});
}

// Prekeys

TEST_P(SQLStoreTest, GetOrGenPreKeysFillsUpFromTheHighestID) {
  // Ten keys that are not uploaded are planted with ids 5 to 14. Starting above 1 exposes code
  // that derives the next id from the number of rows.
  for (uint32_t id = 5; id <= 14; id++) {
    ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, false)",
                          {*device_->ID->Value(), id, ByteView(NewKeyPair().Priv)}));
  }
  // Asking for 30 returns the ten stored keys first and then twenty new ones, numbered 15 to 34.
  auto keys = device_->PreKeys->GetOrGenPreKeys(ctx_, 30);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 30u);
  for (uint32_t i = 0; i < 30; i++) EXPECT_EQ((*keys)[i].KeyID, 5 + i);
  // The generated keys are saved before they are returned, so ten planted rows and twenty new ones
  // are all waiting for upload.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_pre_keys WHERE uploaded=false"), 30);
  // Stored keys load with their public key recomputed.
  auto k20 = device_->PreKeys->GetPreKey(ctx_, 20).value();
  ASSERT_TRUE(k20.has_value());
  // The list starts at id 5, so id 20 sits at index 15.
  EXPECT_EQ(k20->KeyPair, (*keys)[15].KeyPair);
  EXPECT_FALSE(device_->PreKeys->GetPreKey(ctx_, 99).value().has_value());
}

TEST_P(SQLStoreTest, PreKeyIDsAfterDeletionsAndUploads) {
  auto& pk = *device_->PreKeys;
  auto one = pk.GenOnePreKey(ctx_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->KeyID, 1u);
  // A key made singly counts as uploaded at once, which is why the batch below does not hand out
  // id 1 again.
  EXPECT_EQ(pk.UploadedPreKeyCount(ctx_).value(), 1);
  auto batch = pk.GetOrGenPreKeys(ctx_, 5).value();
  EXPECT_EQ(batch.front().KeyID, 2u);
  EXPECT_EQ(batch.back().KeyID, 6u);
  // The id is an upper bound: keys 2, 3 and 4 are marked and join key 1, giving four uploaded,
  // while 5 and 6 stay pending.
  ASSERT_TRUE(pk.MarkPreKeysAsUploaded(ctx_, 4));
  EXPECT_EQ(pk.UploadedPreKeyCount(ctx_).value(), 4);
  ASSERT_TRUE(pk.RemovePreKey(ctx_, 3));
  // What remains is 1, 2 and 4 as uploaded and 5 as pending.
  ASSERT_TRUE(pk.RemovePreKey(ctx_, 6));
  // Lower gaps are not reused; the highest remaining id decides.
  auto next = pk.GetOrGenPreKeys(ctx_, 3).value();
  ASSERT_EQ(next.size(), 3u);
  // Key 5 is still pending and comes back first. Two more are generated above it as 6 and 7, so id
  // 6 returns because its row was deleted, while the gap at 3 stays open.
  EXPECT_EQ(next[0].KeyID, 5u);
  EXPECT_EQ(next[1].KeyID, 6u);
  EXPECT_EQ(next[2].KeyID, 7u);
  EXPECT_EQ(pk.GetPreKey(ctx_, 5).value()->KeyPair, next[0].KeyPair);
}

// App state

TEST_P(SQLStoreTest, AppStateSyncKeysReplaceOnlyWhenNewer) {
  auto& ks = *device_->AppStateKeys;
  Bytes id = {1, 2};
  EXPECT_FALSE(ks.GetAppStateSyncKey(ctx_, id).value().has_value());
  ASSERT_TRUE(ks.PutAppStateSyncKey(ctx_, id, {Bytes{1}, Bytes{10}, 100}));
  // Timestamp 50 is older than the stored 100. The call still reports success, but the row keeps
  // its first data, so success does not mean that the key was written.
  ASSERT_TRUE(ks.PutAppStateSyncKey(ctx_, id, {Bytes{2}, Bytes{20}, 50}));
  EXPECT_EQ(ks.GetAppStateSyncKey(ctx_, id).value()->Data, Bytes{1});
  ASSERT_TRUE(ks.PutAppStateSyncKey(ctx_, id, {Bytes{3}, Bytes{30}, 200}));
  // A newer timestamp replaces data, fingerprint and time together, never a mixture of two keys.
  auto k = ks.GetAppStateSyncKey(ctx_, id).value();
  EXPECT_EQ(k->Data, Bytes{3});
  EXPECT_EQ(k->Fingerprint, Bytes{30});
  EXPECT_EQ(k->Timestamp, 200);
  ASSERT_TRUE(ks.PutAppStateSyncKey(ctx_, Bytes{9}, {Bytes{4}, Bytes{}, 300}));
  // Latest means the highest timestamp: id {9} has 300 and id {1, 2} has 200.
  EXPECT_EQ(ks.GetLatestAppStateSyncKeyID(ctx_).value(), Bytes{9});
  EXPECT_EQ(ks.GetAllAppStateSyncKeys(ctx_).value().size(), 2u);
  // The key data is the single byte 3, so finding that byte in the formatted text would mean that
  // key material can reach a log.
  EXPECT_EQ(Sprintf("%+v", *k).find("\x03"), std::string::npos);
  EXPECT_NE(Sprintf("%+v", *k).find("[redacted]"), std::string::npos);
}

TEST_P(SQLStoreTest, AppStateVersions) {
  auto& as = *device_->AppState;
  // A name that was never saved reads as version 0 with a zero hash, which is the normal starting
  // point and not an error.
  auto none = as.GetAppStateVersion(ctx_, "regular");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_EQ(none->second, AppStateHash{});
  AppStateHash hash;
  hash.fill(7);
  ASSERT_TRUE(as.PutAppStateVersion(ctx_, "regular", 5, hash));
  EXPECT_EQ(as.GetAppStateVersion(ctx_, "regular").value(), (std::pair<uint64_t, AppStateHash>(5, hash)));
  // Since 0 already means nothing saved, a row that really holds 0 is reported as damaged. The
  // message includes the hash in hex, and a hash filled with 7 begins with 0707.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE kestrel_app_state_version SET version=0"));
  auto zero = as.GetAppStateVersion(ctx_, "regular");
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Message().starts_with("invalid saved app state version 0 for name regular (hash 0707"))
      << zero.error().Message();
}

TEST_P(SQLStoreTest, MutationMACsAcrossBatchBoundary) {
  auto& as = *device_->AppState;
  AppStateHash hash{};
  ASSERT_TRUE(as.PutAppStateVersion(ctx_, "regular", 1, hash));
  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 401; i++) {
    Bytes index(32, 0), value(32, 0);
    // Two bytes are needed to keep 401 indexes distinct. For example, 400 becomes 0x90 and 0x01,
    // while one byte alone would make it equal to 144.
    index[0] = static_cast<uint8_t>(i);
    index[1] = static_cast<uint8_t>(i >> 8);
    value[0] = static_cast<uint8_t>(i + 1);
    macs.push_back({index, value});
  }
  ASSERT_TRUE(as.PutAppStateMutationMACs(ctx_, "regular", 1, macs));
  // The same index at version 2 adds a row beside the one from version 1 instead of replacing it,
  // so the total becomes 402.
  ASSERT_TRUE(as.PutAppStateMutationMACs(ctx_, "regular", 2, {{macs[400].IndexMAC, Bytes(32, 9)}}));
  ASSERT_TRUE(as.PutAppStateMutationMACs(ctx_, "regular", 3, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_app_state_mutation_macs"), 402);
  // With two versions stored for this index, the lookup must return the value of the newer one.
  EXPECT_EQ(as.GetAppStateMutationMAC(ctx_, "regular", macs[400].IndexMAC).value(), Bytes(32, 9));
  EXPECT_EQ(as.GetAppStateMutationMAC(ctx_, "regular", macs[0].IndexMAC).value(), macs[0].ValueMAC);
  EXPECT_TRUE(as.GetAppStateMutationMAC(ctx_, "other", macs[0].IndexMAC).value().empty());
  // The delete covers all versions of an index: one row goes for entry 0 and two for entry 400, so
  // 402 becomes 399.
  ASSERT_TRUE(as.DeleteAppStateMutationMACs(ctx_, "regular", {macs[0].IndexMAC, macs[400].IndexMAC}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_app_state_mutation_macs"), 399);
  // Removing the version also removes the MACs stored under that name, so no separate cleanup is
  // needed.
  ASSERT_TRUE(as.DeleteAppStateVersion(ctx_, "regular"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_app_state_mutation_macs"), 0);
}

// Contacts

TEST_P(SQLStoreTest, PushAndBusinessNames) {
  auto& cs = *device_->Contacts;
  auto user = MustJID("77@s.whatsapp.net");
  EXPECT_FALSE(cs.GetContact(ctx_, user).value().Found);
  // The pair tells whether the name changed and what it was before. Writing the same name again
  // gives false with an empty previous name, not the current one.
  EXPECT_EQ(cs.PutPushName(ctx_, user, "A").value(), (std::pair<bool, std::string>(true, "")));
  EXPECT_EQ(cs.PutPushName(ctx_, user, "A").value(), (std::pair<bool, std::string>(false, "")));
  EXPECT_EQ(cs.PutPushName(ctx_, user, "B").value(), (std::pair<bool, std::string>(true, "A")));
  EXPECT_EQ(cs.PutBusinessName(ctx_, user, "Shop").value(), (std::pair<bool, std::string>(true, "")));
  ASSERT_TRUE(cs.PutContactName(ctx_, user, "First", "Full"));
  auto info = cs.GetContact(ctx_, user).value();
  // Each put touched only its own fields, so the push name, the business name and the two contact
  // names all end up in one record.
  EXPECT_EQ(info, (ContactInfo{true, "First", "Full", "B", "Shop", ""}));
  // A fresh store reads the same from the database.
  auto fresh = container_->GetDevice(ctx_, *device_->ID).value();
  EXPECT_EQ(fresh->Contacts->GetContact(ctx_, user).value(), info);
}

TEST_P(SQLStoreTest, BulkContactNamesLastEntryWinsAcrossChunks) {
  std::vector<ContactEntry> entries;
  for (int i = 0; i < 650; i++) entries.push_back({MustJID(std::to_string(1000 + i) + "@s.whatsapp.net"), "F", "Old"});
  // The first user is repeated at the very end, as far as possible from its first entry, so
  // removing duplicates only among neighbouring entries would miss it.
  entries.push_back({MustJID("1000@s.whatsapp.net"), "F", "New"});
  auto log = std::make_shared<MemoryLogger>();
  auto c = Container::NewWithDB(db_, test_db_->dialect(), log).value();
  auto d = c->GetDevice(ctx_, *device_->ID).value();
  auto user = MustJID("1000@s.whatsapp.net");
  // The push name is stored first, so the bulk write meets an existing row and must update its
  // names without clearing this field.
  ASSERT_TRUE(d->Contacts->PutPushName(ctx_, user, "Push"));
  ASSERT_TRUE(d->Contacts->PutAllContactNames(ctx_, entries));
  EXPECT_TRUE(log->Contains("1 duplicate contacts found in PutAllContactNames"));
  // 651 entries with one repeated user leave 650 rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_contacts"), 650);
  auto info = d->Contacts->GetContact(ctx_, user).value();
  EXPECT_EQ(info.FullName, "New");
  EXPECT_EQ(info.PushName, "Push");
  EXPECT_EQ(d->Contacts->GetAllContacts(ctx_).value().size(), 650u);
}

TEST_P(SQLStoreTest, RedactedPhonesFirstEntryWinsAndCacheFollows) {
  auto& cs = *device_->Contacts;
  auto a = MustJID("5@lid");
  auto b = MustJID("6@lid");
  ASSERT_TRUE(cs.PutPushName(ctx_, a, "A"));
  EXPECT_EQ(cs.GetContact(ctx_, a).value().RedactedPhone, "");  // cached
  // Here the first entry for a user wins, the reverse of the bulk contact names, so "+9 ***9" is
  // dropped. Contact b has no row yet and gets one.
  ASSERT_TRUE(cs.PutManyRedactedPhones(ctx_, {{a, "+1 ***1"}, {b, "+2 ***2"}, {a, "+9 ***9"}}));
  // The contact was read before the bulk write, so a cache that was not refreshed would still give
  // an empty phone.
  EXPECT_EQ(cs.GetContact(ctx_, a).value().RedactedPhone, "+1 ***1");
  EXPECT_EQ(cs.GetContact(ctx_, a).value().PushName, "A");
  EXPECT_EQ(cs.GetContact(ctx_, b).value().RedactedPhone, "+2 ***2");
}

// Chat settings, secrets, tokens, salt

TEST_P(SQLStoreTest, ChatSettings) {
  auto& cs = *device_->ChatSettings;
  auto chat = MustJID("77@s.whatsapp.net");
  EXPECT_EQ(cs.GetWASARootSecretID(ctx_, chat).value(), "");
  ASSERT_TRUE(cs.PutPinned(ctx_, chat, true));
  ASSERT_TRUE(cs.PutWASARootSecretID(ctx_, chat, "secret-1"));
  EXPECT_EQ(cs.GetWASARootSecretID(ctx_, chat).value(), "secret-1");
  struct Case {
    TimePoint t;
    int64_t stored;
  };
  // Muted forever is stored as -1 and the zero time as 0; other times are stored as Unix seconds.
  // Each must read back as the same time, so neither special value may be taken for a real date.
  for (const auto& c :
       {Case{MutedForever(), -1}, Case{TimePoint{}, 0}, Case{TimePoint(seconds(1700000000)), 1700000000}}) {
    ASSERT_TRUE(cs.PutMutedUntil(ctx_, chat, c.t));
    // Count returns whatever integer the query selects, so it serves here to read the column of
    // the only row.
    EXPECT_EQ(Count("SELECT muted_until FROM kestrel_chat_settings"), c.stored);
    EXPECT_EQ(cs.GetChatSettings(ctx_, chat).value().MutedUntil, c.t);
  }
  auto s = cs.GetChatSettings(ctx_, chat).value();
  EXPECT_TRUE(s.Found);
  // The pin was set before the mute writes and must outlast them, as each setter changes its own
  // column alone.
  EXPECT_TRUE(s.Pinned);
  EXPECT_FALSE(s.Archived);
}

TEST_P(SQLStoreTest, MessageSecretsInEitherAddressForm) {
  auto& ms = *device_->MsgSecrets;
  auto chat_pn = MustJID("77@s.whatsapp.net");
  auto chat_lid = MustJID("88@lid");
  auto sender_pn = MustJID("77:3@s.whatsapp.net");
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, chat_lid, chat_pn));
  ASSERT_TRUE(ms.PutMessageSecret(ctx_, chat_pn, sender_pn, "m1", Bytes{1}));
  ASSERT_TRUE(ms.PutMessageSecret(ctx_, chat_pn, sender_pn, "m1", Bytes{2}));  // kept as it was
  // Only m2 is stored. Entries without a message id, a sender or a secret are skipped, and they do
  // not make the whole batch fail.
  ASSERT_TRUE(ms.PutMessageSecrets(ctx_, {{chat_pn, sender_pn, "m2", Bytes{3}},
                                          {chat_pn, sender_pn, "", Bytes{4}},
                                          {chat_pn, types::JID(), "m3", Bytes{5}},
                                          {chat_pn, sender_pn, "m4", Bytes{}}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_message_secrets"), 2);
  auto direct = ms.GetMessageSecret(ctx_, chat_pn, sender_pn, "m1").value();
  EXPECT_EQ(direct.first, Bytes{1});
  // The second value is the sender as stored, without the device number: 77:3 becomes 77.
  EXPECT_EQ(direct.second.String(), "77@s.whatsapp.net");
  // Both addresses are given in LID form, while the row was written in phone number form. The
  // mapping saved above connects them.
  auto via_lid = ms.GetMessageSecret(ctx_, chat_lid, MustJID("88:3@lid"), "m1").value();
  EXPECT_EQ(via_lid.first, Bytes{1});
  // Without a mapping there is no second form to try, and the result is an empty secret, not an
  // error.
  EXPECT_TRUE(ms.GetMessageSecret(ctx_, MustJID("99@lid"), sender_pn, "m1").value().first.empty());
  EXPECT_TRUE(ms.GetMessageSecret(ctx_, chat_pn, sender_pn, "nope").value().first.empty());
}

TEST_P(SQLStoreTest, PrivacyTokensKeepNewestAndSenderTimestamp) {
  auto& pt = *device_->PrivacyTokens;
  auto user = MustJID("77:2@s.whatsapp.net");
  auto t = [](int64_t s) { return TimePoint(seconds(s)); };
  ASSERT_TRUE(pt.PutPrivacyTokens(ctx_, {{user, Bytes{1}, t(100), t(90)}}));
  ASSERT_TRUE(pt.PutPrivacyTokens(ctx_, {{user, Bytes{2}, t(50), t(40)}}));  // older: ignored
  auto tok = pt.GetPrivacyToken(ctx_, user).value();
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->Token, Bytes{1});
  ASSERT_TRUE(pt.PutPrivacyTokens(ctx_, {{user, Bytes{3}, t(200), {}}}));  // no sender time: keep the old one
  tok = pt.GetPrivacyToken(ctx_, user).value();
  EXPECT_EQ(tok->Token, Bytes{3});
  EXPECT_EQ(tok->Timestamp, t(200));
  EXPECT_EQ(tok->SenderTimestamp, t(90));
  // The tokens were put for device 2 of the user, yet they share one row under the address without
  // a device, so all devices of a contact use the same token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_privacy_tokens WHERE their_jid='77@s.whatsapp.net'"), 1);
  // Found through the LID form as well.
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, MustJID("88@lid"), MustJID("77@s.whatsapp.net")));
  EXPECT_EQ(pt.GetPrivacyToken(ctx_, MustJID("88@lid")).value()->Token, Bytes{3});
  EXPECT_FALSE(pt.GetPrivacyToken(ctx_, MustJID("99@s.whatsapp.net")).value().has_value());
  EXPECT_EQ(Sprintf("%v", *tok).find('\x03'), std::string::npos);
  ASSERT_TRUE(pt.PutPrivacyTokens(ctx_, {{MustJID("5@lid"), Bytes{4}, t(10), {}}}));
  // The cutoff of 150 removes the token from time 10 and keeps the one from time 200. A second run
  // finds nothing left to delete.
  EXPECT_EQ(pt.DeleteExpiredPrivacyTokens(ctx_, t(150)).value(), 1);
  EXPECT_EQ(pt.DeleteExpiredPrivacyTokens(ctx_, t(150)).value(), 0);
}

TEST_P(SQLStoreTest, NCTSalt) {
  auto& s = *device_->NCTSalt;
  EXPECT_TRUE(s.GetNCTSalt(ctx_).value().empty());
  ASSERT_TRUE(s.PutNCTSalt(ctx_, Bytes{1}));
  // There is one salt at a time: a second put replaces it, and after a delete it reads as empty,
  // just as before the first put.
  ASSERT_TRUE(s.PutNCTSalt(ctx_, Bytes{2}));
  EXPECT_EQ(s.GetNCTSalt(ctx_).value(), Bytes{2});
  ASSERT_TRUE(s.DeleteNCTSalt(ctx_));
  EXPECT_TRUE(s.GetNCTSalt(ctx_).value().empty());
}

// Event and retry buffers

class EventBufferTest : public SQLStoreTest {
 protected:
  void SetUp() override {
    SQLStoreTest::SetUp();
    clock_ = std::make_shared<ManualClock>(TimePoint(seconds(1'700'000'000)));
    // The device was created before this call, yet its event buffer must follow the new clock, as
    // the insert time check below relies on.
    container_->SetClock(clock_);
  }
  std::shared_ptr<ManualClock> clock_;
};

TEST_P(EventBufferTest, BufferedEventsLifecycle) {
  auto& eb = *device_->EventBuffer;
  Hash32 h{};
  h[0] = 1;
  EXPECT_FALSE(eb.GetBufferedEvent(ctx_, h).value().has_value());
  ASSERT_TRUE(eb.PutBufferedEvent(ctx_, h, Bytes{7}, TimePoint(seconds(1234))));
  EXPECT_FALSE(eb.PutBufferedEvent(ctx_, h, Bytes{8}, TimePoint(seconds(1234))));  // one row per hash
  auto ev = eb.GetBufferedEvent(ctx_, h).value();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Plaintext, Bytes{7});
  EXPECT_EQ(ev->ServerTime, TimePoint(seconds(1234)));
  // Exact equality works because the manual clock stands still until a test advances it.
  EXPECT_EQ(ev->InsertTime, clock_->WallNow());
  // Clearing drops the plaintext but keeps the row, so the hash can still be recognised as seen.
  ASSERT_TRUE(eb.ClearBufferedEventPlaintext(ctx_, h));
  ev = eb.GetBufferedEvent(ctx_, h).value();
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->Plaintext.has_value());
}

TEST_P(EventBufferTest, RetentionCoversEveryDevice) {
  auto other = SaveNewDevice(*container_, "2000@s.whatsapp.net");
  Hash32 old_a{}, old_b{}, fresh{};
  old_a[0] = 1;
  old_b[0] = 2;
  fresh[0] = 3;
  ASSERT_TRUE(device_->EventBuffer->PutBufferedEvent(ctx_, old_a, Bytes{1}, TimePoint{}));
  ASSERT_TRUE(other->EventBuffer->PutBufferedEvent(ctx_, old_b, Bytes{1}, TimePoint{}));
  ASSERT_TRUE(device_->EventBuffer->AddOutgoingEvent(ctx_, MustJID("1@s.whatsapp.net"), "old", "f", Bytes{1}));
  ASSERT_TRUE(other->EventBuffer->AddOutgoingEvent(ctx_, MustJID("1@s.whatsapp.net"), "old", "f", Bytes{1}));
  // The rows written so far are now seven days and one second old, while the next one is new.
  clock_->Advance(std::chrono::hours(24 * 7) + seconds(1));
  ASSERT_TRUE(device_->EventBuffer->AddOutgoingEvent(ctx_, MustJID("1@s.whatsapp.net"), "new", "f", Bytes{1}));
  ASSERT_TRUE(device_->EventBuffer->DeleteOldOutgoingEvents(ctx_));
  // Retry rows are pruned per device.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_retry_buffer WHERE message_id='old'"), 1);
  // The first two hashes are now over fourteen days old. One call from device_ must remove both,
  // including the one that belongs to the other device.
  clock_->Advance(std::chrono::hours(24 * 7));
  ASSERT_TRUE(device_->EventBuffer->PutBufferedEvent(ctx_, fresh, Bytes{1}, TimePoint{}));
  ASSERT_TRUE(device_->EventBuffer->DeleteOldBufferedHashes(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_event_buffer"), 1);
  EXPECT_TRUE(device_->EventBuffer->GetBufferedEvent(ctx_, fresh).value().has_value());
}

TEST_P(EventBufferTest, OutgoingEventsInEitherChatForm) {
  auto& eb = *device_->EventBuffer;
  auto pn = MustJID("77@s.whatsapp.net");
  auto lid = MustJID("88@lid");
  auto missing = eb.GetOutgoingEvent(ctx_, pn, lid, "m1");
  ASSERT_FALSE(missing);
  // Unlike a session or a secret, a missing outgoing event is an error, and callers recognise it
  // by kErrNoRows.
  EXPECT_TRUE(Is(missing.error(), kErrNoRows));
  ASSERT_TRUE(eb.AddOutgoingEvent(ctx_, lid, "m1", "fmt1", Bytes{1}));
  // The same chat and message id overwrite the earlier row, format and bytes together.
  ASSERT_TRUE(eb.AddOutgoingEvent(ctx_, lid, "m1", "fmt2", Bytes{2}));
  auto got = eb.GetOutgoingEvent(ctx_, pn, lid, "m1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "fmt2");
  EXPECT_EQ(got->second, Bytes{2});
  // The event is stored under the LID only, and the other form comes from the caller. With an
  // empty alternative the phone number alone finds nothing.
  EXPECT_FALSE(eb.GetOutgoingEvent(ctx_, pn, types::JID(), "m1"));
}

// Transactions

TEST_P(SQLStoreTest, StoreCallsJoinTheDecryptionTransaction) {
  auto user = MustJID("77@s.whatsapp.net");
  auto lid = MustJID("88@lid");
  Hash32 h{};
  // The context carries the transaction, so each store call inside passes tx; the captured ctx_
  // would not join it.
  auto st = device_->EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
    EXPECT_TRUE(db_->InTxn(tx));
    EXPECT_TRUE(device_->Sessions->PutSession(tx, "77:0", Bytes{1}));
    EXPECT_TRUE(device_->Sessions->PutManySessions(tx, {{"77:1", Bytes{2}}}));
    EXPECT_TRUE(device_->EventBuffer->PutBufferedEvent(tx, h, Bytes{3}, TimePoint{}));
    EXPECT_TRUE(device_->PreKeys->GenOnePreKey(tx));
    EXPECT_TRUE(device_->Contacts->PutPushName(tx, user, "X"));
    EXPECT_TRUE(device_->LIDs->PutLIDMapping(tx, lid, user));
    // Reads through tx must see the writes made earlier in the same transaction, before any
    // commit.
    EXPECT_EQ(device_->LIDs->GetLIDForPN(tx, user).value(), lid);
    EXPECT_EQ(device_->Sessions->GetSession(tx, "77:0").value(), Bytes{1});
    // A failed status rolls everything back and reaches the caller unchanged.
    return Fail(Error::New("decryption failed"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "decryption failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_event_buffer"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_pre_keys"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_contacts"), 0);
  // The cache forgets what the rollback took back, so the same name is written again.
  EXPECT_FALSE(device_->Contacts->GetContact(ctx_, user).value().Found);
  // If the cache still held "X", this would report no change and the name would never reach the
  // table.
  EXPECT_EQ(device_->Contacts->PutPushName(ctx_, user, "X").value(), (std::pair<bool, std::string>(true, "")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_contacts"), 1);
  // The mapping was also read inside the transaction, so a remembered answer must not outlive the
  // rollback.
  EXPECT_TRUE(device_->LIDs->GetLIDForPN(ctx_, user).value().IsEmpty());
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, lid, user));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 1);

  // The counterpart of the case above: a successful status commits the session.
  ASSERT_TRUE(device_->EventBuffer->DoDecryptionTxn(
      ctx_, [&](const Context& tx) -> Status { return device_->Sessions->PutSession(tx, "77:0", Bytes{1}); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), 1);
}

KESTREL_ALL_ENGINES(SQLStoreTest);
// GoogleTest instantiates by suite name, so the derived fixture needs its own line even though its
// parent has one.
KESTREL_ALL_ENGINES(EventBufferTest);

}  // namespace
}  // namespace kestrel::store
