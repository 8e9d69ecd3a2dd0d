// Group queries and "w:gp2" notifications against the simulated service.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/core/errors.h"
#include "protocol/groups/groups.h"
#include "tests/service/groups/groups_service.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::groups {
namespace {

// Drives the client's group module against a simulated group service and checks both what the
// application is handed (results, errors, events) and what stays behind in the module's cache and
// the device's LID store. The fixture installs module and groups before it connects; a test then
// either calls a query on the module or pushes a notification, and waits for the event or log line
// before it looks at the state. J dereferences the parse result directly, so it is meant for
// well-formed literals such as the constants below.
types::JID J(const std::string& text) { return *types::ParseJID(text); }

const types::JID kFriends = J("120363000000000001@g.us");
const types::JID kFans = J("120363000000000002@g.us");
const types::JID kAnnouncements = J("120363000000000011@g.us");

class GroupsTest : public ::testing::Test {
 protected:
  // The harness starts paired but offline, so that the module and the service's groups are in
  // place before the client's first traffic. The constructor then blocks until Connected, and each
  // test body starts online. ASSERT macros cannot be used in a constructor, so a failed connect is
  // recorded with EXPECT and the body still runs.
  GroupsTest() : harness_(sim::HarnessOptions{.paired = true, .connect = false}) {
    module_ = InstallGroups(*harness_.client);
    service_ = std::make_unique<sim::GroupsService>(*harness_.router);
    for (auto& g : sim::DefaultSimGroups()) service_->AddGroup(g);
    EXPECT_TRUE(harness_.client->Connect());
    EXPECT_TRUE(harness_.events.WaitFor<events::Connected>());
  }
  // Violations the service recorded become failures here, so a test can fail after its body has
  // passed. The client is destroyed by hand while the service still exists: members go in reverse
  // order of declaration, which would otherwise end service_ before harness_ and its client.
  ~GroupsTest() override {
    for (const auto& v : service_->Violations()) ADD_FAILURE() << v;
    harness_.client.reset();
  }

  // The client logs after it acknowledged; polls with a deadline.
  bool WaitForLog(std::string_view text) {
    // The text is looked for before the deadline is tested, so a line that is already there
    // returns at once. A timeout only returns false; the caller has to assert the result. The
    // steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!harness_.log->Contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A failed lookup and an unmapped LID both come back as nullopt, so comparing the result with an
  // expected JID fails in either case without a separate check.
  std::optional<types::JID> StoredPN(const types::JID& lid) {
    auto pn = harness_.device->LIDs->GetPNForLID(Context(), lid);
    if (!pn || pn->IsEmpty()) return std::nullopt;
    return *pn;
  }

  // Declared first because the other two are built from its client and router; it is therefore
  // also destroyed last.
  sim::ClientHarness harness_;
  std::shared_ptr<Groups> module_;
  std::unique_ptr<sim::GroupsService> service_;
};

TEST_F(GroupsTest, JoinedGroupsAreListedCachedAndFeedTheLIDMap) {
  auto groups = module_->GetJoinedGroups(Context());
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 4u);
  // The checks go by index and so depend on the order in which the default groups appear in the
  // answer.
  EXPECT_EQ((*groups)[0].Name, "Sim Friends");
  EXPECT_EQ((*groups)[0].Topic, "Weekend plans");
  EXPECT_EQ((*groups)[1].AddressingMode, "lid");
  EXPECT_TRUE((*groups)[2].IsParent);
  EXPECT_TRUE((*groups)[3].IsAnnounce && (*groups)[3].IsLocked && (*groups)[3].IsDefaultSubGroup);
  EXPECT_EQ((*groups)[3].LinkedParentJID, J("120363000000000010@g.us"));

  // No info query has run yet, so these pairs can only come from the participants in the group
  // listing. Later lookups by LID rely on this side effect.
  EXPECT_EQ(StoredPN(J("100000000000777@lid")), J("15550003333@s.whatsapp.net"));
  EXPECT_EQ(StoredPN(J("100000000000222@lid")), J("15550002222@s.whatsapp.net"));
  auto announcements = module_->CachedGroup(kAnnouncements);
  ASSERT_TRUE(announcements);
  // The listing alone has to fill this entry. Its admin is expected under the phone number, not
  // under the LID.
  EXPECT_TRUE(announcements->ReadOnly && announcements->CommunityAnnouncementGroup);
  EXPECT_EQ(announcements->Admins, std::vector<types::JID>{J("15550002222@s.whatsapp.net")});
}

TEST_F(GroupsTest, GroupInfoErrorsAreReadableAndKeepTheirCode) {
  // Each call arms a single failure: the 404 is used up by the first query, the 403 by the second,
  // and the third query gets through.
  service_->FailInfoQueries(kFriends.User, 1, 404);
  auto missing = module_->GetGroupInfo(Context(), kFriends);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "that group does not exist");
  // The readable message replaces the text only. Callers can still branch on the error with Is, so
  // both have to hold for the same error.
  EXPECT_TRUE(Is(missing.error(), core::kErrIQNotFound));

  service_->FailInfoQueries(kFriends.User, 1, 403);
  auto forbidden = module_->GetGroupInfo(Context(), kFriends);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().Message(), "you're not participating in that group");
  EXPECT_TRUE(Is(forbidden.error(), core::kErrIQForbidden));
  // Two failed queries must leave no entry behind. The successful query below then creates one,
  // which shows that GetGroupInfo fills the cache as well.
  EXPECT_FALSE(module_->CachedGroup(kFriends));

  auto info = module_->GetGroupInfo(Context(), kFriends);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Participants.size(), 3u);
  EXPECT_TRUE(module_->CachedGroup(kFriends));
}

TEST_F(GroupsTest, CachedGroupDataFetchesOnlyOnAMiss) {
  auto first = module_->getCachedGroupData(Context(), kFans);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->AddressingMode, "lid");
  auto second = module_->getCachedGroupData(Context(), kFans);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Both calls gave equal data, yet the service saw one info query, so the second was answered
  // from the cache.
  EXPECT_EQ(service_->InfoQueries(kFans.User), 1);
}

// Each change: what the event carries and what the cache holds afterwards.
TEST_F(GroupsTest, ChangeNotificationsBecomeEventsAndUpdateTheCache) {
  // Fills the cache first, because changes to a group that is not cached leave it uncached and the
  // checks below dereference the cached entry.
  ASSERT_TRUE(module_->GetJoinedGroups(Context()));
  const std::string admin = "15550002222@s.whatsapp.net";
  // The cases run in order on one group and each starts from the state the former left, so moving,
  // adding or dropping a membership case changes the expected counts of those after it.
  struct Case {
    std::string kind;
    std::vector<std::string> args;
    std::function<void(const events::GroupInfo&, const groupMetaCache&)> check;
  };
  const Case cases[] = {
      {"add",
       {"15550004444@s.whatsapp.net|100000000000444@lid"},
       [&](const events::GroupInfo& e, const groupMetaCache& c) {
         EXPECT_EQ(e.Join, std::vector<types::JID>{J("15550004444@s.whatsapp.net")});
         EXPECT_EQ(e.JoinReason, "invite");
         EXPECT_FALSE(e.ParticipantVersionID.empty());
         // The group starts with three participants, as the info test shows, and this change adds
         // one.
         EXPECT_EQ(c.Members.size(), 4u);
         // The argument joins phone number and LID with a bar. The event reports the phone number,
         // while the pair as a whole goes to the LID store.
         EXPECT_EQ(StoredPN(J("100000000000444@lid")), J("15550004444@s.whatsapp.net"));
       }},
      {"promote",
       {"15550004444@s.whatsapp.net"},
       [&](const events::GroupInfo& e, const groupMetaCache& c) {
         EXPECT_EQ(e.Promote.size(), 1u);
         // A promoted member is appended, so it is looked for at the end of the list.
         EXPECT_EQ(c.Admins.back(), J("15550004444@s.whatsapp.net"));
       }},
      {"demote",
       {"15550004444@s.whatsapp.net"},
       [&](const events::GroupInfo& e, const groupMetaCache& c) {
         EXPECT_EQ(e.Demote.size(), 1u);
         // The promotion had raised the count from two to three; the demotion brings it back.
         EXPECT_EQ(c.Admins.size(), 2u);
       }},
      {"remove",
       {admin},
       [&](const events::GroupInfo& e, const groupMetaCache& c) {
         // The admin removes itself here. The later cases still push in its name, which the
         // service accepts although it is no longer a member.
         EXPECT_EQ(e.Leave, std::vector<types::JID>{J(admin)});
         // An admin who leaves is neither member nor admin any more.
         EXPECT_EQ(std::count(c.Members.begin(), c.Members.end(), J(admin)), 0);
         EXPECT_EQ(std::count(c.Admins.begin(), c.Admins.end(), J(admin)), 0);
       }},
      {"subject",
       {"New name"},
       [&](const events::GroupInfo& e, const groupMetaCache&) {
         ASSERT_TRUE(e.Name);
         EXPECT_EQ(e.Name->Name, "New name");
         EXPECT_EQ(e.Name->NameSetBy, J(admin));
       }},
      {"description",
       {"New topic"},
       [&](const events::GroupInfo& e, const groupMetaCache&) {
         ASSERT_TRUE(e.Topic);
         EXPECT_EQ(e.Topic->Topic, "New topic");
         EXPECT_EQ(e.Topic->TopicSetBy, J(admin));
         // The change has no time of its own to compare with: the topic time must equal the
         // timestamp of the notification's event.
         EXPECT_EQ(e.Topic->TopicSetAt, e.Timestamp);
       }},
      {"announcement",
       {},
       [&](const events::GroupInfo& e, const groupMetaCache& c) {
         ASSERT_TRUE(e.Announce);
         EXPECT_TRUE(e.Announce->IsAnnounce);
         EXPECT_FALSE(e.Announce->AnnounceVersionID.empty());
         // The announcement setting is kept in the cache as ReadOnly; the next case checks that
         // the opposite change clears it again.
         EXPECT_TRUE(c.ReadOnly);
       }},
      {"not_announcement", {}, [&](const events::GroupInfo&, const groupMetaCache& c) { EXPECT_FALSE(c.ReadOnly); }},
      {"locked",
       {},
       [&](const events::GroupInfo& e, const groupMetaCache&) {
         // Locking and unlocking both fill this optional, so its presence means that the setting
         // changed and the flag inside tells which way.
         ASSERT_TRUE(e.Locked);
         EXPECT_TRUE(e.Locked->IsLocked);
       }},
      {"unlocked",
       {},
       [&](const events::GroupInfo& e, const groupMetaCache&) {
         ASSERT_TRUE(e.Locked);
         EXPECT_FALSE(e.Locked->IsLocked);
       }},
      {"surprise",
       {},
       [&](const events::GroupInfo& e, const groupMetaCache&) {
         // A tag the parser does not know must not cost the application the event: the node is
         // handed on as it is, and a log line is checked after the loop.
         ASSERT_EQ(e.UnknownChanges.size(), 1u);
         EXPECT_EQ(e.UnknownChanges[0].Tag, "surprise");
       }},
  };
  // WaitFor takes the ordinal of the event, counted from one. Each case has to produce exactly one
  // GroupInfo; an extra one would make the following cases compare against the wrong event.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(service_->PushChange(kFriends.User, c.kind, c.args, admin));
    auto event = harness_.events.WaitFor<events::GroupInfo>(++n);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->JID, kFriends);
    EXPECT_EQ(event->Sender, J(admin));
    // The cache is read as soon as the event arrives, without polling, so the module has to apply
    // the change before it emits the event.
    c.check(*event, *module_->CachedGroup(kFriends));
  }
  EXPECT_TRUE(WaitForLog("Unknown group change in 120363000000000001@g.us: "));
}

TEST_F(GroupsTest, ChangesToAnUncachedGroupStayUncached) {
  ASSERT_TRUE(service_->PushChange(kFans.User, "add", {"100000000000555@lid"}, "100000000000777@lid"));
  ASSERT_TRUE(harness_.events.WaitFor<events::GroupInfo>());
  // An entry built from one added member would look complete to getCachedGroupData, which asks the
  // service only on a miss, so a change alone must not create one.
  EXPECT_FALSE(module_->CachedGroup(kFans));
}

TEST_F(GroupsTest, ACreateNotificationBecomesJoinedGroupAndIsCached) {
  // This group is never added to the service, so the name and the cache entry checked below must
  // come from the notification's own payload.
  sim::SimGroup group;
  group.id = "120363000000000077";
  group.subject = "Brand new";
  group.members = {{"15550002222@s.whatsapp.net", "", "superadmin", ""}};
  binary::AttrMap create_attrs{
      {"reason", std::string("invite")}, {"key", std::string("k1")}, {"type", std::string("new")}};
  // The reason and key sit on the create element and become Reason and CreateKey, while the name
  // is read from the group node nested inside it.
  binary::Node create{"create", std::move(create_attrs), binary::Nodes{sim::GroupsService::GroupNode(group)}};
  binary::AttrMap a{{"from", J("120363000000000077@g.us")},
                    {"type", std::string("w:gp2")},
                    {"id", std::string("n1")},
                    {"t", std::string("1700000100")},
                    {"participant", J("15550002222@s.whatsapp.net")}};
  ASSERT_TRUE(harness_.router->Push(binary::Node{"notification", std::move(a), binary::Nodes{create}}));
  auto joined = harness_.events.WaitFor<events::JoinedGroup>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Name, "Brand new");
  EXPECT_EQ(joined->Reason, "invite");
  EXPECT_EQ(joined->CreateKey, "k1");
  EXPECT_EQ(joined->Sender, J("15550002222@s.whatsapp.net"));
  EXPECT_TRUE(module_->CachedGroup(J("120363000000000077@g.us")));
}

TEST_F(GroupsTest, AnUnparsableChangeEmitsNothingAndIsLogged) {
  binary::AttrMap a{
      {"from", kFriends}, {"type", std::string("w:gp2")}, {"id", std::string("n2")}, {"t", std::string("1700000100")}};
  // A subject change without its required attributes.
  ASSERT_TRUE(harness_.router->Push(
      binary::Node{"notification", std::move(a), binary::Nodes{binary::Node{"subject", {}, {}}}}));
  // The log line is awaited before the count is taken. It proves that the notification has been
  // handled, so zero events then means none was emitted and not that none has arrived yet.
  EXPECT_TRUE(
      WaitForLog("Failed to parse group notification: group change subject element doesn't "
                 "contain required attributes: "));
  EXPECT_EQ(harness_.events.Count<events::GroupInfo>(), 0u);
}

}  // namespace
}  // namespace kestrel::groups
