// App-state sync end to end: the real client fetches collections from the
// simulated app-state server, which encodes with its own code.
#include <gtest/gtest.h>

#include "protocol/appstate/errors.h"
#include "tests/protocol/appstate/appstate_fixture.h"

namespace kestrel::appstate {
namespace {

const std::string kAlice = "15550001111@s.whatsapp.net";
const std::string kBob = "15550002222@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

WASyncd::SyncActionValue PushName(const std::string& name) {
  WASyncd::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_pushnamesetting()->set_name(name);
  return v;
}

class SyncTest : public AppStateFixture {
 protected:
  // One patch in every collection, of the kinds each one carries.
  void SeedEveryCollection() {
    WASyncd::SyncActionValue pin, archive, salt, star;
    pin.mutable_pinaction()->set_pinned(true);
    archive.mutable_archivechataction()->set_archived(true);
    salt.mutable_nctsaltsyncaction()->set_salt("salt-bytes-0123456789");
    star.mutable_staraction()->set_starred(true);
    server->AddPatch("critical_block", {Set({"setting_pushName"}, PushName("Own Name"))});
    server->AddPatch("critical_unblock_low", {Set({"contact", kAlice}, Contact("Alice", "Alice Liddell")),
                                              Set({"contact", kBob}, Contact("Bob", "Bob Builder"))});
    server->AddPatch("regular_high", {Set({"mute", kGroup}, Mute(true, -1)), Set({"pin_v1", kAlice}, pin)});
    server->AddPatch("regular", {Set({"archive", kBob}, archive), Set({"nct_salt_sync"}, salt)});
    server->AddPatch("regular_low", {Set({"star", kAlice, "MSGID1", "1", "0"}, star)});
  }
};

TEST_F(SyncTest, FullSyncOfEveryCollectionAfterASpontaneousKeyShare) {
  SeedEveryCollection();
  ShareKeys();
  for (auto name : kAllPatchNames) EXPECT_EQ(StoredVersion(std::string(name)), 1u) << name;
  EXPECT_EQ(h.events.Count<events::AppStateSyncComplete>(), 5u);
  // Full syncs store without per-mutation events, and contacts go in as one bulk write.
  EXPECT_EQ(h.events.Count<events::Contact>(), 0u);
  EXPECT_EQ(h.events.Count<events::AppState>(), 0u);
  EXPECT_EQ(ContactOf(kAlice).FullName, "Alice Liddell");
  EXPECT_EQ(ContactOf(kBob).FirstName, "Bob");
  EXPECT_EQ(h.device->GetPushName(), "Own Name");
  EXPECT_EQ(SettingsOf(kGroup).MutedUntil, store::MutedForever());
  EXPECT_TRUE(SettingsOf(kAlice).Pinned);
  EXPECT_TRUE(SettingsOf(kBob).Archived);
  auto salt = h.device->NCTSalt->GetNCTSalt(Context());
  ASSERT_TRUE(salt);
  EXPECT_EQ(std::string(salt->begin(), salt->end()), "salt-bytes-0123456789");
  EXPECT_EQ(server->Queries(), 5);

  // A second spontaneous share fills only collections never synced: nothing is asked.
  ShareKeys();
  EXPECT_EQ(server->Queries(), 5);
}

TEST_F(SyncTest, EventsOnFullSyncWhenAskedFor) {
  sync->EmitAppStateEventsOnFullSync = true;
  SeedEveryCollection();
  ShareKeys();
  auto contact = h.events.WaitFor<events::Contact>();
  ASSERT_TRUE(contact);
  EXPECT_TRUE(contact->FromFullSync);
  EXPECT_EQ(h.events.Count<events::Contact>(), 2u);
  EXPECT_EQ(h.events.Count<events::PushNameSetting>(), 1u);
  auto star = h.events.WaitFor<events::Star>();
  ASSERT_TRUE(star);
  EXPECT_EQ(star->MessageID, "MSGID1");
  EXPECT_TRUE(star->IsFromMe);
  EXPECT_TRUE(star->SenderJID.IsEmpty());
  // The salt is stored but is no event of its own; its AppState event prints the salt masked.
  EXPECT_EQ(h.events.Count<events::AppState>(), 8u);
  EXPECT_EQ(h.LogText().find("salt-bytes"), std::string::npos);
}

TEST_F(SyncTest, PatchesAfterTheSnapshotArriveThroughServerSync) {
  SeedEveryCollection();
  ShareKeys();
  WASyncd::SyncActionValue read, label, status_mute, unarchive;
  read.mutable_markchatasreadaction()->set_read(true);
  label.mutable_labeleditaction()->set_name("Work");
  status_mute.mutable_userstatusmuteaction()->set_muted(true);
  unarchive.mutable_unarchivechatssetting()->set_unarchivechats(true);
  // Two SETs of one index in a patch, then a SET and REMOVE of another: the
  // server's LTHash only matches the client's if both handle these alike.
  server->AddPatch("regular_high",
                   {Set({"mute", kAlice}, Mute(true, 1800000000000)), Set({"mute", kAlice}, Mute(true, 1900000000000)),
                    Set({"pin_v1", kBob}, {}), Remove({"pin_v1", kBob}), Remove({"mute", kGroup}),
                    Set({"markChatAsRead", kBob}, read)});
  server->AddPatch("regular",
                   {Set({"label_edit", "5"}, label), Set({"userStatusMute", kBob}, status_mute),
                    Set({"setting_unarchiveChats"}, unarchive), Set({"star", kAlice, "X", "1"}, {}),
                    Set({"some_new_action", kAlice}, {})},
                   sim::SimPatchOptions{.external = true});
  server->AddPatch("critical_unblock_low",
                   {Set({"contact", kAlice}, Contact("Alicia", "Alicia L")), Remove({"contact", kBob})});
  ASSERT_TRUE(server->PushServerSync({"regular_high", "regular", "critical_unblock_low"}));

  ASSERT_TRUE(sim::Eventually([&] { return StoredVersion("critical_unblock_low") == 2; }));
  EXPECT_EQ(StoredVersion("regular_high"), 2u);
  EXPECT_EQ(StoredVersion("regular"), 2u);
  // Both mutes of Alice are events; the REMOVE of the group's mute is none and changes nothing.
  EXPECT_EQ(h.events.Count<events::Mute>(), 2u);
  EXPECT_EQ(SettingsOf(kAlice).MutedUntil, store::TimePoint(std::chrono::milliseconds(1900000000000)));
  EXPECT_EQ(SettingsOf(kGroup).MutedUntil, store::MutedForever());
  EXPECT_EQ(h.events.Count<events::MarkChatAsRead>(), 1u);
  EXPECT_EQ(h.events.Count<events::LabelEdit>(), 1u);
  EXPECT_EQ(h.events.Count<events::UserStatusMute>(), 1u);
  EXPECT_EQ(h.events.Count<events::UnarchiveChatsSetting>(), 1u);
  EXPECT_EQ(h.events.Count<events::Star>(), 0u);  // four index elements: ignored
  EXPECT_NE(h.LogText().find("Ignoring app state mutation with unknown index"), std::string::npos);

  auto first = h.events.WaitFor<events::Contact>(1);
  auto second = h.events.WaitFor<events::Contact>(2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->FromFullSync);
  ASSERT_TRUE(first->Action);
  EXPECT_FALSE(second->Action);  // a REMOVE carries no action and clears the names
  EXPECT_EQ(ContactOf(kAlice).FirstName, "Alicia");
  EXPECT_EQ(ContactOf(kBob).FullName, "");
  auto mute = h.events.WaitFor<events::Mute>();
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->Timestamp, types::Timestamp(std::chrono::milliseconds(1700000000456)));
}

TEST_F(SyncTest, PagesOfPatchesAreFetchedUntilNoneRemain) {
  server->AddPatch("regular", {Set({"archive", kBob}, {})});
  ShareKeys();
  for (int i = 0; i < 3; i++) server->AddPatch("regular", {Set({"pin_v1", kAlice}, {})});
  server->SetPageSize(1);
  ASSERT_TRUE(sync->FetchAppState(Context(), "regular", false, false));
  EXPECT_EQ(StoredVersion("regular"), 4u);
  EXPECT_EQ(h.events.Count<events::Pin>(), 3u);
}

TEST_F(SyncTest, RateLimitHoldsFetchesBackForTheBackoff) {
  ShareKeys();
  server->RateLimitNext("regular", 60);
  auto st = sync->FetchAppState(Context(), "regular", false, false);
  ASSERT_FALSE(st);
  const int queries = server->Queries();
  st = sync->FetchAppState(Context(), "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRateLimited)) << st.error().Message();
  EXPECT_EQ(server->Queries(), queries);
  h.clock->Advance(std::chrono::seconds(61));
  EXPECT_TRUE(sync->FetchAppState(Context(), "regular", false, false));
}

TEST_F(SyncTest, AFailedContactBulkWriteLeavesTheCollectionUnsynced) {
  server->AddPatch("critical_unblock_low", {Set({"contact", kAlice}, Contact("Alice", "Alice Liddell"))});
  auto& db = h.container->db();
  ASSERT_TRUE(db.Exec(Context(),
                      "CREATE TRIGGER refuse_contacts BEFORE INSERT ON kestrel_contacts "
                      "BEGIN SELECT RAISE(ABORT, 'contacts refused'); END"));
  ShareKeys();
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 0u);
  ASSERT_TRUE(db.Exec(Context(), "DROP TRIGGER refuse_contacts"));
  ASSERT_TRUE(sync->FetchAppState(Context(), "critical_unblock_low", false, false));
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 1u);
  EXPECT_EQ(ContactOf(kAlice).FullName, "Alice Liddell");
}

// One row per fault the server can inject: the fetch fails with the named
// error, the collection stays where it was, and a later clean fetch works.
struct FaultCase {
  const char* name;
  sim::SyncFault fault;
  bool full_sync;  // the fault hits the snapshot, else the next patch
  bool external;
  const Error* want;  // null: any error
  // Decode failures always give AppStateSyncError; fetch failures only in a full sync.
  bool error_event = true;
  // A broken patch blob stays broken on the server; a snapshot is made anew for each query.
  bool recovers = true;
};

class FaultTest : public SyncTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FailsAndRecovers) {
  const FaultCase& c = GetParam();
  ShareKeys();
  if (!c.full_sync) {
    server->AddPatch("regular_high", {Set({"pin_v1", kAlice}, {})});
    ASSERT_TRUE(sync->FetchAppState(Context(), "regular_high", false, false));
    ASSERT_EQ(StoredVersion("regular_high"), 1u);
  }
  const uint64_t before = StoredVersion("regular_high");
  server->SetFault(c.fault);  // before the patch: a blob fault is made when the patch is stored
  server->AddPatch("regular_high", {Set({"pin_v1", kBob}, {})}, sim::SimPatchOptions{.external = c.external});
  auto st = sync->FetchAppState(Context(), "regular_high", false, false);
  ASSERT_FALSE(st);
  if (c.want) {
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
  }
  EXPECT_EQ(StoredVersion("regular_high"), before);
  if (c.error_event) {
    auto err = h.events.WaitFor<events::AppStateSyncError>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->FullSync, c.full_sync);
  } else {
    EXPECT_EQ(h.events.Count<events::AppStateSyncError>(), 0u);
  }
  if (!c.recovers) return;
  ASSERT_TRUE(sync->FetchAppState(Context(), "regular_high", false, false));
  EXPECT_EQ(StoredVersion("regular_high"), server->Version("regular_high"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"WrongPatchMAC", sim::SyncFault::kWrongPatchMAC, false, false, &kErrMismatchingPatchMAC},
        FaultCase{"AlteredContent", sim::SyncFault::kAlteredContent, false, false, &kErrMismatchingContentMAC},
        FaultCase{"SnapshotLTHash", sim::SyncFault::kWrongSnapshotMAC, true, false, &kErrMismatchingLTHash},
        FaultCase{"TruncatedSnapshotBlob", sim::SyncFault::kTruncatedBlob, true, false, nullptr},
        FaultCase{"TruncatedPatchBlob", sim::SyncFault::kTruncatedBlob, false, true, nullptr, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTest, AMissingKeyIsRequestedOnceAndTheShareCompletesTheSync) {
  const Bytes late = server->AddKey("late");
  ShareKeys({"main"});
  WASyncd::SyncActionValue archived;
  archived.mutable_archivechataction()->set_archived(true);
  server->AddPatch("regular", {Set({"archive", kAlice}, archived)}, sim::SimPatchOptions{.key = "late"});
  auto st = sync->FetchAppState(Context(), "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrKeyNotFound)) << st.error().Message();
  ASSERT_TRUE(sim::Eventually([&] { return PeerMessages() == 1; }));
  {
    std::lock_guard<std::mutex> g(peer->mu);
    const auto& pm = peer->messages[0].protocolmessage();
    EXPECT_EQ(pm.type(), WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
    ASSERT_EQ(pm.appstatesynckeyrequest().keyids_size(), 1);
    EXPECT_EQ(pm.appstatesynckeyrequest().keyids(0).keyid(), std::string(late.begin(), late.end()));
  }
  // Within a day the same key is not asked for again.
  PatchList again;
  again.Name = "regular";
  again.Patches.emplace_back().mutable_keyid()->set_id(std::string(late.begin(), late.end()));
  sync->requestMissingAppStateKeys(Context(), again);
  EXPECT_EQ(PeerMessages(), 1u);

  // The requested key arrives: every collection is fetched again, this one included.
  ShareKeys({"late"});
  EXPECT_EQ(StoredVersion("regular"), server->Version("regular"));
  EXPECT_TRUE(SettingsOf(kAlice).Archived);
}

TEST_F(SyncTest, RecoverySnapshotReplacesTheCollection) {
  server->AddPatch("critical_unblock_low", {Set({"contact", kAlice}, Contact("Alice", "Alice Liddell"))});
  server->AddPatch("critical_unblock_low", {Set({"contact", kBob}, Contact("Bob", "Bob Builder"))});
  ShareKeys({});  // keys stored; the sync itself is replaced below
  ASSERT_TRUE(h.device->AppState->DeleteAppStateVersion(Context(), "critical_unblock_low"));

  using Result = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult;
  Result r;
  Bytes blob = server->RecoverySnapshot("critical_unblock_low", true);
  r.mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(std::string(blob.begin(), blob.end()));
  r.mutable_syncdsnapshotfatalrecoveryresponse()->set_iscompressed(true);
  sync->handleAppStateRecovery(Context(), "REQ1", {r});
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 2u);
  auto done = h.events.WaitFor<events::AppStateSyncComplete>(6);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Recovery);
  EXPECT_EQ(ContactOf(kBob).FullName, "Bob Builder");

  // The recovered LTHash and MACs carry on: the next patch verifies against them.
  server->AddPatch("critical_unblock_low",
                   {Set({"contact", kAlice}, Contact("Al", "Al L")), Remove({"contact", kBob})});
  ASSERT_TRUE(sync->FetchAppState(Context(), "critical_unblock_low", false, false));
  EXPECT_EQ(ContactOf(kAlice).FirstName, "Al");

  // Not newer than what is stored: ignored.
  sync->handleAppStateRecovery(Context(), "REQ2", {r});
  EXPECT_NE(h.LogText().find("Ignoring app state recovery response for REQ2"), std::string::npos);
}

TEST_F(SyncTest, RecoveryWithAShortLTHashIsRefused) {
  server->AddPatch("regular", {Set({"archive", kAlice}, {})});
  ShareKeys({});
  ASSERT_TRUE(h.device->AppState->DeleteAppStateVersion(Context(), "regular"));
  Bytes blob = server->RecoverySnapshot("regular", false, 127);
  auto parsed = ParseRecovery(blob, false);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto st = sync->processor().ProcessRecovery(Context(), *parsed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid lthash length: 127");
  EXPECT_EQ(StoredVersion("regular"), 0u);
}

TEST_F(SyncTest, ANotificationWhileOfflineStopsAtTheFirstCollection) {
  ShareKeys();
  h.client->Disconnect();
  binary::Node node{
      "notification",
      {{"type", std::string("server_sync")}},
      binary::Nodes{
          binary::Node{"collection", {{"name", std::string("regular")}, {"version", std::string("3")}}, {}},
          binary::Node{"collection", {{"name", std::string("regular_low")}, {"version", std::string("3")}}, {}}}};
  EXPECT_TRUE(sync->handleAppStateNotification(Context(), node));
  EXPECT_NE(h.LogText().find("not trying to sync other states"), std::string::npos);
  EXPECT_EQ(h.LogText().find("app state regular_low has updated"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::appstate
