// History sync against the simulated service: what the own phone's blobs
// leave in the store, which notifications are taken at all, the manual
// modes, and blobs that cannot be read.
#include "tests/protocol/history/history_fixture.h"

#include "base/crypto.h"
#include "tests/service/users/sim_secrets.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace kestrel::history {
namespace {

// Blobs are built in memory, uploaded to the media host or placed inline in the notification, and
// reach the module either through Announce and its queue or through a direct DownloadHistorySync
// call. Storing goes on after the HistorySync event has fired, so what should appear is polled
// with Eventually, and absence is checked only after something written from the same blob is
// visible or the client has settled. StoreSendingFields decides whether LID pairs, privacy tokens
// and account fields are kept, so tests that expect them switch it on before they announce.
constexpr const char* kAlice = "15550002222@s.whatsapp.net";
constexpr const char* kBob = "15550003333@s.whatsapp.net";

// Only the question is set. The vote test works with the hash of an option's text and does not
// need the poll to list its options.
WAWebProtobufsE2E::Message Poll(const std::string& question) {
  WAWebProtobufsE2E::Message m;
  m.mutable_pollcreationmessage()->set_name(question);
  return m;
}

// Holds one conversation with a message secret and a privacy token, one usable LID pair and one
// broken pair. These counts reappear in the expected log text of the test on unconfirmed field
// numbers, so a change here has to be carried over there.
WAWebProtobufsHistorySync::HistorySync RecentBlob() {
  WAWebProtobufsHistorySync::HistorySync blob;
  blob.set_synctype(sim::kHistorySyncTypeRecent);
  blob.set_chunkorder(1);
  blob.set_progress(50);
  auto conv = sim::ConversationWithSecret(kAlice, "3EB0POLL0001", Poll("Lunch?"), std::string(32, 's'), 1700000000);
  conv.set_tctoken("alice-token");
  conv.set_tctokentimestamp(1700000100);
  *blob.add_conversations() = conv;
  auto* map1 = blob.add_phonenumbertolidmappings();
  // Differs on purpose from kAlice in its server part: a lookup by kAlice finds the pair only if
  // the server was rewritten before storing.
  map1->set_pnjid("15550002222@c.us");
  map1->set_lidjid("200000000000002@lid");
  auto* bad = blob.add_phonenumbertolidmappings();
  bad->set_pnjid("15550003333@s.whatsapp.net");
  // Bob's phone number is valid and only this half fails to parse, so the whole pair has to be
  // dropped without stopping the rest of the blob.
  bad->set_lidjid("not:a:jid@@");
  return blob;
}

TEST_F(HistoryFixture, PushNamesAndMessageSecretsFromTheBlobsAreStored) {
  module->StoreSendingFields = true;  // the pairs and tokens are checked as well
  auto names = phone_history->Upload(sim::PushNameBlob({{kAlice, "Alice H"}, {kBob, "-"}}));
  ASSERT_TRUE(names) << names.error().Message();
  auto first = Announce(*names);
  auto evt = WaitHistory();
  ASSERT_TRUE(evt);
  ASSERT_TRUE(evt->Notification);
  // The event carries the notification it was made from, so the application can tell which blob it
  // belongs to.
  EXPECT_EQ(evt->Notification->directpath(), names->directpath());
  ASSERT_TRUE(sim::Eventually([&] { return PushNameOf(kAlice) == "Alice H"; }));
  EXPECT_EQ(PushNameOf(kBob), "");  // "-" means no name
  // Once an uploaded blob has been processed, the client removes it from the media host.
  ASSERT_TRUE(sim::Eventually([&] { return media_server->Count("DELETE") == 1; }));
  EXPECT_TRUE(sim::Eventually([&] { return ReceiptsOfType(first, "hist_sync") == 1; }));

  auto recent = phone_history->Upload(RecentBlob());
  ASSERT_TRUE(recent);
  Announce(*recent);
  // The push name blob has already produced event 1, so this waits for the second.
  ASSERT_TRUE(WaitHistory(2));
  ASSERT_TRUE(sim::Eventually([&] { return SecretOf(kAlice, kAlice, "3EB0POLL0001") == std::string(32, 's'); }));
  // The phone-number half on "c.us" is kept under "s.whatsapp.net"; the bad pair is skipped.
  ASSERT_TRUE(sim::Eventually([&] {
    auto lid = h.device->LIDs->GetLIDForPN(Context(), J(kAlice));
    return lid && lid->String() == "200000000000002@lid";
  }));
  auto bob_lid = h.device->LIDs->GetLIDForPN(Context(), J(kBob));
  // A number without a mapping is a successful lookup with an empty JID, so success and emptiness
  // are asserted separately. No polling is needed, as Alice's pair from the same list is already
  // visible.
  ASSERT_TRUE(bob_lid);
  EXPECT_TRUE(bob_lid->IsEmpty());
  // The mappings are stored first, so Alice's token is kept under her LID. Tokens are written after the secrets.
  Result<std::optional<store::PrivacyToken>> token = std::nullopt;
  // The result has two layers, a lookup that may fail and a token that may be absent. Only when
  // both are present does the poll end, which makes the double dereference below valid.
  ASSERT_TRUE(sim::Eventually([&] {
    token = h.device->PrivacyTokens->GetPrivacyToken(Context(), J("200000000000002@lid"));
    return token && token->has_value();
  }));
  EXPECT_EQ((*token)->Token, ToBytes("alice-token"));
  EXPECT_EQ((*token)->Timestamp, store::TimePoint{} + std::chrono::seconds(1700000100));
}

TEST_F(HistoryFixture, AVoteOnAPollKnownOnlyFromHistoryDecrypts) {
  const std::string secret(32, 's');
  auto recent = phone_history->Upload(RecentBlob());
  ASSERT_TRUE(recent);
  Announce(*recent);
  // The poll itself is never delivered as a message, so the blob is the only source of its secret.
  // The vote must wait until the secret is stored.
  ASSERT_TRUE(sim::Eventually([&] { return SecretOf(kAlice, kAlice, "3EB0POLL0001") == secret; }));

  WAWebProtobufsE2E::PollVoteMessage choice;
  // A vote names its options by the SHA-256 hash of their text, so the choice holds 32 bytes and
  // not the word.
  choice.add_selectedoptions(std::string(AsText(*crypto::Sha256(AsBytes("Pizza")))));
  // The poll ID and Alice's JID used for sealing are those the secret is stored under, and the
  // vote's key below names the same poll. If they disagree, the secret is not found or does not
  // open the vote.
  auto sealed = sim::SealWithSecret(AsBytes(secret), {"Poll Vote", "3EB0POLL0001", kAlice, kAlice, true},
                                    AsBytes(choice.SerializeAsString()));
  ASSERT_TRUE(sealed);
  WAWebProtobufsE2E::Message vote;
  auto* update = vote.mutable_pollupdatemessage();
  update->mutable_pollcreationmessagekey()->set_remotejid(kAlice);
  update->mutable_pollcreationmessagekey()->set_id("3EB0POLL0001");
  update->mutable_vote()->set_encpayload(std::string(AsText(sealed->payload)));
  update->mutable_vote()->set_enciv(std::string(AsText(sealed->iv)));
  auto stanza = writer->Direct(*alice, vote);
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(DeliverAndWait(*stanza, "receipt"));
  std::optional<events::Message> got;
  ASSERT_TRUE(sim::Eventually([&] {
    // Goes through the events already received, with ordinals from one and no waiting, and picks
    // the vote by its stanza ID, so other messages that came in do not matter.
    for (size_t i = 1; i <= h.events.Count<events::Message>(); ++i) {
      auto m = h.events.WaitFor<events::Message>(i, std::chrono::milliseconds(0));
      if (m && m->Info.ID == sim::AttrText(*stanza, "id")) got = m;
    }
    return got.has_value();
  }));
  // Receiving leaves the vote sealed; it is opened only by this separate call, which looks up the
  // poll's secret in the store.
  auto opened = users->secrets.DecryptPollVote(Context(), *got);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_EQ(opened->selectedoptions_size(), 1);
  EXPECT_EQ(opened->selectedoptions(0), choice.selectedoptions(0));
}

TEST_F(HistoryFixture, AnInlineBlobCarriesTheAccountSettings) {
  module->StoreSendingFields = true;
  WAWebProtobufsHistorySync::HistorySync blob;
  blob.set_synctype(0);
  blob.set_nctsalt("salt-of-sixteen!");
  blob.set_companionmetanonce("nonce-1");
  blob.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
  Announce(sim::SimHistory::Inline(blob));
  ASSERT_TRUE(WaitHistory());
  ASSERT_TRUE(sim::Eventually([&] {
    auto salt = h.device->NCTSalt->GetNCTSalt(Context());
    return salt && *salt == ToBytes("salt-of-sixteen!");
  }));
  ASSERT_TRUE(sim::Eventually([&] {
    // The lock guards the device fields against the client's threads. It lives for one pass of the
    // poll, so it is released between tries and the writer can get in.
    auto fields = h.device->LockFields();
    return h.device->CompanionMetaNonce == "nonce-1" && h.device->LIDMigrationTimestamp == 1690000000;
  }));
  // The blob travelled inside the notification, so there was nothing to fetch and nothing to
  // remove from the media host.
  EXPECT_EQ(media_server->Count("GET"), 0u);
  EXPECT_EQ(media_server->Count("DELETE"), 0u);
}

// The own phone's LID migration message: Bob's pair and the migration time.
WAWebProtobufsE2E::Message LIDMigrationMessage() {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  auto* pair = payload.add_pntolidmappings();
  // The payload holds bare numbers, not JIDs. The module has to add the servers: 15550003333
  // becomes a user on s.whatsapp.net and 200000000000003 a user on lid.
  pair->set_pn(15550003333);
  pair->set_assignedlid(200000000000003);
  payload.set_chatdbmigrationtimestamp(1695000000);
  WAWebProtobufsE2E::Message m;
  m.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  // The payload is serialized first and embedded as bytes, so the client has to decode twice: the
  // message, then the mapping inside it.
  m.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
      payload.SerializeAsString());
  return m;
}

TEST_F(HistoryFixture, ALIDMigrationMessageStoresItsPairsAndTheMigrationTime) {
  module->StoreSendingFields = true;
  auto stanza = writer->Direct(Phone(), LIDMigrationMessage());
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(DeliverAndWait(*stanza, "receipt"));
  ASSERT_TRUE(sim::Eventually([&] {
    auto lid = h.device->LIDs->GetLIDForPN(Context(), J(kBob));
    return lid && lid->String() == "200000000000003@lid";
  }));
  // Holds the lock for the rest of the test while the shared field is read.
  auto fields = h.device->LockFields();
  EXPECT_EQ(h.device->LIDMigrationTimestamp, 1695000000);
}

TEST_F(HistoryFixture, RecordsWithUnconfirmedFieldNumbersNeverFillWhatSendingUses) {
  // The test covers the state before confirmation only. Once the constant is true it is skipped,
  // since the default asserted next need not hold any more.
  if (kHistoryFieldNumbersConfirmed) GTEST_SKIP() << "the field numbers are confirmed";
  ASSERT_FALSE(module->StoreSendingFields.load());
  // Carries each of the withheld records, so their absence from the store below cannot be put down
  // to a blob that lacked them.
  auto blob = RecentBlob();
  blob.set_nctsalt("salt-of-sixteen!");
  blob.set_companionmetanonce("nonce-1");
  blob.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
  auto n = phone_history->Upload(blob);
  ASSERT_TRUE(n);
  Announce(*n);
  ASSERT_TRUE(WaitHistory());
  // The secret is still kept, and it is written after the line that names what was not.
  ASSERT_TRUE(sim::Eventually([&] { return SecretOf(kAlice, kAlice, "3EB0POLL0001") == std::string(32, 's'); }));
  auto stanza = writer->Direct(Phone(), LIDMigrationMessage());
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(DeliverAndWait(*stanza, "receipt"));
  const std::string reason(kUnconfirmedFieldsReason);
  // The migration message takes another path than the blob and has a log line of its own; the
  // count is 1 because it holds a single pair.
  ASSERT_TRUE(sim::Eventually([&] {
    return h.log->Contains(
        "Not storing phone number/LID pairs (1) and the LID migration timestamp from sync message: " + reason);
  }));

  // The broken pair is counted as well, hence 2: the number tells what the blob contained, not
  // what could have been stored.
  const std::string blob_line =
      "Not storing phone number/LID pairs (2), privacy tokens (1), the NCT salt, the companion meta nonce, the LID "
      "migration timestamp from history sync: " +
      reason;
  size_t lines = 0;
  // Each matching line adds 1. The blob must give one line for all withheld records together; the
  // migration message's line ends in "from sync message" and is not counted.
  for (const auto& line : h.log->Lines()) lines += line.text.find("from history sync: " + reason) != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(h.log->Contains(blob_line));
  for (const char* pn : {kAlice, kBob}) {
    auto lid = h.device->LIDs->GetLIDForPN(Context(), J(pn));
    ASSERT_TRUE(lid);
    EXPECT_TRUE(lid->IsEmpty()) << pn << " -> " << lid->String();
  }
  // A token would be kept under the LID if the mapping were known and otherwise perhaps under the
  // phone number, so both owners are checked.
  for (const char* owner : {"200000000000002@lid", kAlice}) {
    auto token = h.device->PrivacyTokens->GetPrivacyToken(Context(), J(owner));
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->has_value()) << owner;
  }
  auto salt = h.device->NCTSalt->GetNCTSalt(Context());
  ASSERT_TRUE(salt);
  EXPECT_TRUE(salt->empty());
  auto fields = h.device->LockFields();
  EXPECT_EQ(h.device->CompanionMetaNonce, "");
  EXPECT_EQ(h.device->LIDMigrationTimestamp, 0);
}

TEST_F(HistoryFixture, APushNameBlobStoresNoSecretsEvenWithConversations) {
  auto blob = sim::PushNameBlob({{kAlice, "Alice P"}});
  *blob.add_conversations() = sim::ConversationWithSecret(kAlice, "3EB0NOSECRET", Poll("?"), std::string(32, 'x'), 1);
  auto n = phone_history->Upload(blob);
  ASSERT_TRUE(n);
  Announce(*n);
  ASSERT_TRUE(WaitHistory());
  ASSERT_TRUE(sim::Eventually([&] { return PushNameOf(kAlice) == "Alice P"; }));
  // Read once the push name is stored, because the blob has been worked on by then. The type of
  // the blob decides what is taken from it, not the records it happens to contain.
  EXPECT_EQ(SecretOf(kAlice, kAlice, "3EB0NOSECRET"), "");
}

TEST_F(HistoryFixture, ANotificationFromAnotherUserIsIgnored) {
  // The upload is complete and readable, so the sender is the only reason for the client to leave
  // it alone.
  auto n = phone_history->Upload(sim::PushNameBlob({{kAlice, "Spoofed"}}));
  ASSERT_TRUE(n);
  auto stanza = writer->Direct(*alice, sim::SimHistory::Announce(*n));
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(DeliverAndWait(*stanza, "receipt"));
  // The ordinary receipt is still sent for the stanza. Only after the client has settled do the
  // zero counts below mean that nothing more is coming.
  Settle();
  EXPECT_EQ(h.events.Count<events::HistorySync>(), 0u);
  EXPECT_EQ(ReceiptsOfType(*stanza, "hist_sync"), 0u);
  EXPECT_EQ(media_server->Count("GET"), 0u);
  // Rules out only the name from the blob; Alice may have another push name.
  EXPECT_NE(PushNameOf(kAlice), "Spoofed");
}

TEST_F(HistoryFixture, ManualModesQueueNothingAndKeepTheReceiptOnlyWhenAsked) {
  struct Case {
    bool disable_receipt;
    size_t receipts;
  };
  // Both rounds use the manual download; only the receipt option differs. Flag off gives one
  // hist_sync receipt, flag on gives none.
  for (const auto& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.disable_receipt ? "receipt disabled" : "receipt kept");
    h.client->ManualHistorySyncDownload = true;
    h.client->DisableManualHistorySyncReceipt = c.disable_receipt;
    auto stanza = Announce(sim::SimHistory::Inline(sim::PushNameBlob({{kAlice, "Manual"}})));
    ASSERT_TRUE(WaitFor("receipt", stanza));
    Settle();
    // An expected receipt is polled for. An expected absence cannot be, and rests on the Settle
    // above; the exact comparison that follows also catches a duplicate.
    if (c.receipts > 0) {
      ASSERT_TRUE(sim::Eventually([&] { return ReceiptsOfType(stanza, "hist_sync") == 1; }));
    }
    EXPECT_EQ(ReceiptsOfType(stanza, "hist_sync"), c.receipts);
    EXPECT_EQ(h.events.Count<events::HistorySync>(), 0u);
    EXPECT_EQ(module->Queued(), 0u);
  }
  // The application downloads the blob itself, with the storage inline.
  auto n = sim::SimHistory::Inline(sim::PushNameBlob({{kAlice, "By hand"}}));
  auto blob = module->DownloadHistorySync(Context(), n, true);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ((*blob)->pushnames_size(), 1);
  // Read without polling: with the last argument true, the names are stored before the call
  // returns.
  EXPECT_EQ(PushNameOf(kAlice), "By hand");
}

TEST_F(HistoryFixture, UnreadableBlobsAreErrorsAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    sim::HistoryFault fault;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", sim::HistoryFault::kTruncated, "failed to decompress"},
      {"garbled", sim::HistoryFault::kGarbled, "failed to decompress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = phone_history->Upload(sim::PushNameBlob({{kAlice, "never"}}), c.fault);
    ASSERT_TRUE(n);
    // The direct call hands the error to the caller. The same notification is then announced,
    // where the queue has no caller to tell and the failure shows only in the log.
    auto direct = module->DownloadHistorySync(Context(), *n, true);
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().Message().find(c.error), std::string::npos) << direct.error().Message();
    Announce(*n);
  }
  // A good blob after the bad ones still arrives: the consumer survived both.
  auto good = phone_history->Upload(sim::PushNameBlob({{kBob, "Bob Later"}}));
  ASSERT_TRUE(good);
  Announce(*good);
  ASSERT_TRUE(WaitHistory());
  // Three notifications were announced and one event came out, so a blob that cannot be read
  // produces none.
  EXPECT_EQ(h.events.Count<events::HistorySync>(), 1u);
  EXPECT_TRUE(h.log->Contains("Failed to download history sync: failed to decompress"));
  EXPECT_TRUE(sim::Eventually([&] { return PushNameOf(kBob) == "Bob Later"; }));
  EXPECT_EQ(PushNameOf(kAlice), "");

  // An undecodable record inside a good stream.
  WAWebProtobufsE2E::HistorySyncNotification junk;
  // The stream inflates without error to four 0xff bytes. In protobuf's variable-length integers
  // the high bit means that another byte follows, so the first tag never ends and decoding fails.
  // This gives the unmarshal error instead of the decompress error above.
  const Bytes deflated = sim::DeflateHistory(std::string("\xff\xff\xff\xff", 4));
  junk.set_initialhistbootstrapinlinepayload(std::string(deflated.begin(), deflated.end()));
  auto undecodable = module->DownloadHistorySync(Context(), junk, true);
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().Message().find("failed to unmarshal"), std::string::npos);
}

TEST_F(HistoryFixture, ABlobThatInflatesBeyondTheCapIsRefused) {
  module->MaxInflatedSize = 4096;
  auto blob = sim::PushNameBlob({});
  // Each ID has 7 + 4 + 15 = 26 characters, since 1000 + i stays at four digits, and each name has
  // 16. That makes 42 bytes of text per entry and 16800 for 400 entries, well above the cap of
  // 4096.
  for (int i = 0; i < 400; ++i) {
    auto* p = blob.add_pushnames();
    p->set_id("1555000" + std::to_string(1000 + i) + "@s.whatsapp.net");
    p->set_pushname(std::string(16, 'n'));
  }
  auto big = module->DownloadHistorySync(Context(), sim::SimHistory::Inline(blob), true);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), kErrHistoryTooLarge)) << big.error().Message();
  // The same blob is accepted under the default limit, which shows that its size alone caused the
  // refusal.
  module->MaxInflatedSize = kMaxInflatedHistorySize;
  EXPECT_TRUE(module->DownloadHistorySync(Context(), sim::SimHistory::Inline(blob), true));
}

}  // namespace
}  // namespace kestrel::history
