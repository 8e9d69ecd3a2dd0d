// User info, device lists and their cache, pictures, privacy settings and user
// notifications against the simulated service.
#include <gtest/gtest.h>

#include "protocol/core/errors.h"
#include "tests/protocol/social/users_fixture.h"

namespace kestrel::social {
namespace {

using sim::Eventually;

std::vector<std::string> Texts(const std::vector<types::JID>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.String());
  return out;
}

ProfilePictureParams ExistingPicture(std::string id) {
  ProfilePictureParams p;
  p.ExistingID = std::move(id);
  return p;
}

ProfilePictureParams Preview() {
  ProfilePictureParams p;
  p.Preview = true;
  return p;
}

class UsersTest : public UsersFixture {};

TEST_F(UsersTest, DeviceListsAreAskedOncePerUserWhileCached) {
  auto first = users().GetUserDevices(Context(), {kAlice, kBob});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Texts(*first), (std::vector<std::string>{"15550001111@s.whatsapp.net", "15550001111:3@s.whatsapp.net",
                                                     "15550001111:99@hosted", "15550002222@s.whatsapp.net"}));
  auto again = users().GetUserDevices(Context(), {kBob, kAlice});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(service_->UsyncQueriesFor("15550001111@s.whatsapp.net"), 1);
  EXPECT_EQ(service_->UsyncQueriesFor("15550002222@s.whatsapp.net"), 1);
  EXPECT_TRUE(service_->UsyncTokens().empty()) << "device queries carry no tokens";

  // An empty cached list counts as none.
  users().deviceCache().Put(kBob, e2e::DeviceCacheEntry{{}, e2e::participantListHashV2({})});
  ASSERT_TRUE(users().GetUserDevices(Context(), {kBob}));
  EXPECT_EQ(service_->UsyncQueriesFor("15550002222@s.whatsapp.net"), 2);

  auto lid_devices = users().GetUserDevices(Context(), {kAliceLID});
  ASSERT_TRUE(lid_devices);
  EXPECT_EQ(lid_devices->back().String(), "200000000000001:99@hosted.lid");
}

TEST_F(UsersTest, DeviceNotificationsKeepOrDropTheCache) {
  ASSERT_TRUE(users().GetUserDevices(Context(), {kAlice, kBob}));
  auto texts = service_->DeviceTexts("15550001111", false);
  texts.push_back("15550001111.0:5@s.whatsapp.net");
  // An add whose hash matches updates the cache without a query.
  ASSERT_TRUE(service_->PushDeviceChange("add", "15550001111", 5, sim::UsersService::DeviceHash(texts)));
  ASSERT_TRUE(Eventually([&] {
    auto e = users().deviceCache().Get(kAlice);
    return e && e->devices.size() == 4;
  }));
  auto devices = users().GetUserDevices(Context(), {kAlice});
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->back().String(), "15550001111:5@s.whatsapp.net");
  EXPECT_EQ(service_->UsyncQueriesFor("15550001111@s.whatsapp.net"), 1);

  // A mismatch drops the entry, so the next lookup asks again.
  ASSERT_TRUE(service_->PushDeviceChange("remove", "15550001111", 3, "2:AAAAAAAA"));
  ASSERT_TRUE(Eventually([&] { return !users().deviceCache().Get(kAlice); }));
  ASSERT_TRUE(users().GetUserDevices(Context(), {kAlice}));
  EXPECT_EQ(service_->UsyncQueriesFor("15550001111@s.whatsapp.net"), 2);

  // "update" drops the entry; a user without a cached list is left alone.
  ASSERT_TRUE(service_->PushDeviceChange("update", "15550002222", 0, "2:AAAAAAAA"));
  ASSERT_TRUE(Eventually([&] { return !users().deviceCache().Get(kBob); }));
  ASSERT_TRUE(service_->PushDeviceChange("add", "15550009999", 1, "2:AAAAAAAA"));
  ASSERT_TRUE(
      Eventually([&] { return harness_.log->Contains("No device list cached for 15550009999@s.whatsapp.net"); }));
  EXPECT_FALSE(users().deviceCache().Get(*types::ParseJID("15550009999@s.whatsapp.net")));
}

TEST_F(UsersTest, OwnDeviceListFromAccountSync) {
  device()->SetLID(*types::ParseJID("100000000000001:7@lid"));
  const std::vector<std::string> own{"15551230000@s.whatsapp.net", "15551230000:7@s.whatsapp.net"};
  const std::string good =
      sim::UsersService::DeviceHash({"15551230000.0:0@s.whatsapp.net", "15551230000.0:7@s.whatsapp.net"});
  ASSERT_TRUE(service_->PushOwnDevices("15551230000@s.whatsapp.net", own, good));
  const types::JID own_lid = *types::ParseJID("100000000000001@lid");
  ASSERT_TRUE(Eventually([&] { return users().deviceCache().Get(own_lid).has_value(); }));
  EXPECT_EQ(Texts(users().deviceCache().Get(own_lid)->devices),
            (std::vector<std::string>{"100000000000001@lid", "100000000000001:7@lid"}));

  ASSERT_TRUE(service_->PushOwnDevices("15551230000@s.whatsapp.net", own, "2:wrongone"));
  ASSERT_TRUE(Eventually([&] { return !users().deviceCache().Get(own_lid).has_value(); }));
  EXPECT_FALSE(users().deviceCache().Get(*types::ParseJID("15551230000@s.whatsapp.net")));

  ASSERT_TRUE(service_->PushOwnDevices("15550001111@s.whatsapp.net", own, good));
  ASSERT_TRUE(Eventually(
      [&] { return harness_.log->Contains("Unexpected own device notification sender 15550001111@s.whatsapp.net"); }));
}

TEST_F(UsersTest, UserInfoCarriesStatusPictureLIDAndTokens) {
  const TimePoint now = harness_.clock->WallNow();
  ASSERT_TRUE(device()->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{kBob, ToBytes("bob-token"), now - std::chrono::hours(1), {}}}));
  auto info = users().GetUserInfo(Context(), {kAlice, kBob, *types::ParseJID("0@s.whatsapp.net")});
  ASSERT_TRUE(info) << info.error().Message();
  const UserInfo& alice = info->at(kAlice);
  EXPECT_EQ(alice.Status, "at the gym");
  EXPECT_EQ(alice.PictureID, "pic-1");
  EXPECT_EQ(alice.LID, kAliceLID);
  EXPECT_EQ(alice.Devices.size(), 3u);
  auto lid = device()->LIDs->GetLIDForPN(Context(), kAlice);
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, kAliceLID) << "LID stored from the answer";
  EXPECT_EQ(service_->UsyncTokens(),
            (std::map<std::string, Bytes>{{"15550002222@s.whatsapp.net", ToBytes("bob-token")}}));

  const int before = service_->UsyncCount();
  auto group = users().GetUserInfo(Context(), {*types::ParseJID("123-456@g.us")});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Message(), "unknown user server 'g.us'");
  EXPECT_EQ(service_->UsyncCount(), before) << "nothing sent";
}

TEST_F(UsersTest, PictureAnswersMapToResults) {
  service_->SetPictureAnswer("15550002222@s.whatsapp.net", sim::PictureAnswer::kHidden401);
  auto hidden = users().GetProfilePictureInfo(Context(), kBob);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "the user has hidden their profile picture from you");
  EXPECT_TRUE(Is(hidden.error(), kErrProfilePictureUnauthorized));
  EXPECT_TRUE(Is(hidden.error(), core::kErrIQNotAuthorized));

  service_->SetPictureAnswer("15550002222@s.whatsapp.net", sim::PictureAnswer::kMissing404);
  auto missing = users().GetProfilePictureInfo(Context(), kBob);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrProfilePictureNotSet));
  EXPECT_TRUE(Is(missing.error(), core::kErrIQNotFound));

  service_->SetPictureAnswer("15550002222@s.whatsapp.net", sim::PictureAnswer::kNotModified304);
  auto same = users().GetProfilePictureInfo(Context(), kBob, ExistingPicture("pic-2"));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->has_value());

  service_->SetPictureAnswer("15550002222@s.whatsapp.net", sim::PictureAnswer::kNoPicture204);
  auto none = users().GetProfilePictureInfo(Context(), kBob);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrProfilePictureNotSet));
  EXPECT_FALSE(Is(none.error(), core::kErrIQNotFound));

  ASSERT_TRUE(device()->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{kAlice, ToBytes("alice-token"), harness_.clock->WallNow(), {}}}));
  auto url = users().GetProfilePictureInfo(Context(), kAlice, Preview());
  ASSERT_TRUE(url && url->has_value()) << (url ? "none" : url.error().Message());
  EXPECT_EQ((*url)->URL, "http://127.0.0.1:9/media/pp/pic-1");
  EXPECT_EQ((*url)->Type, "preview");
  EXPECT_EQ((*url)->Hash, (Bytes{0, 1, 2, 3}));
  const auto queries = service_->PictureQueries();
  EXPECT_EQ(sim::AttrText(queries.back().GetChildByTag("picture"), "type"), "preview");
  EXPECT_EQ(std::get<Bytes>(queries.back().GetChildByTag("picture", "tctoken").Content), ToBytes("alice-token"));
  EXPECT_FALSE(queries.front().GetOptionalChildByTag("picture", "tctoken")) << "no token held for Bob";
}

TEST_F(UsersTest, PrivacySettingsAndTheirChanges) {
  service_->SetPrivacy({{"last", "contacts"}, {"readreceipts", "all"}, {"unknown", "x"}});
  auto settings = users().TryFetchPrivacySettings(Context(), false);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->LastSeen, "contacts");
  EXPECT_EQ(settings->ReadReceipts, "all");

  ASSERT_TRUE(service_->PushPrivacyChange("online", "match_last_seen"));
  auto ev = harness_.events.WaitFor<events::PrivacySettings>();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->OnlineChanged);
  EXPECT_FALSE(ev->LastSeenChanged);
  EXPECT_EQ(ev->NewSettings.Online, "match_last_seen");
  EXPECT_EQ(ev->NewSettings.LastSeen, "contacts");
  EXPECT_EQ(users().GetPrivacySettings(Context()).Online, "match_last_seen") << "cache updated";
}

TEST_F(UsersTest, PictureStatusAndBlocklistNotificationsRaiseEvents) {
  ASSERT_TRUE(service_->PushPicture("set", "15550001111@s.whatsapp.net", "pic-9", 1700000000));
  ASSERT_TRUE(service_->PushPicture("delete", "15550002222@s.whatsapp.net", "", 1700000001));
  ASSERT_TRUE(service_->PushPicture("set", "15550002222@s.whatsapp.net", "", 1700000002));  // no id: skipped
  ASSERT_TRUE(service_->PushStatus("15550001111@s.whatsapp.net", "new about", 1700000003));
  ASSERT_TRUE(
      service_->PushBlocklist("dh2", {{"15550002222@s.whatsapp.net", "block"}, {"15550001111@s.whatsapp.net", ""}}));

  auto set = harness_.events.WaitFor<events::Picture>(1);
  auto removed = harness_.events.WaitFor<events::Picture>(2);
  ASSERT_TRUE(set && removed);
  EXPECT_EQ(set->PictureID, "pic-9");
  EXPECT_FALSE(set->Remove);
  EXPECT_TRUE(removed->Remove);
  auto about = harness_.events.WaitFor<events::UserAbout>();
  ASSERT_TRUE(about);
  EXPECT_EQ(about->Status, "new about");
  EXPECT_EQ(about->JID, kAlice);
  auto blocklist = harness_.events.WaitFor<events::Blocklist>();
  ASSERT_TRUE(blocklist);
  EXPECT_EQ(blocklist->DHash, "dh2");
  ASSERT_EQ(blocklist->Changes.size(), 1u) << "the child without an action is left out";
  EXPECT_EQ(blocklist->Changes[0].Action, "block");
  EXPECT_EQ(harness_.events.Count<events::Picture>(), 2u);
}

TEST_F(UsersTest, PushNamesAreStoredForBothAddressesAndAnnouncedOnChange) {
  ASSERT_TRUE(device()->LIDs->PutLIDMapping(Context(), kAliceLID, kAlice));
  auto& names = module_->push_names;
  names.updatePushName(Context(), *types::ParseJID("15550001111:3@s.whatsapp.net"), {}, std::nullopt, "Alice");
  names.updatePushName(Context(), kAlice, {}, std::nullopt, "Alice");  // unchanged: no event
  auto ev = harness_.events.WaitFor<events::PushName>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->JID, kAlice);
  EXPECT_EQ(ev->JIDAlt, kAliceLID);
  EXPECT_EQ(ev->NewPushName, "Alice");
  EXPECT_EQ(harness_.events.Count<events::PushName>(), 1u);
  auto by_lid = device()->Contacts->GetContact(Context(), kAliceLID);
  ASSERT_TRUE(by_lid);
  EXPECT_EQ(by_lid->PushName, "Alice");

  names.handleHistoricalPushNames(
      Context(), {{"15550002222@s.whatsapp.net", "Bob"}, {"15550001111@s.whatsapp.net", "-"}, {"not a jid@@", "X"}});
  auto bob = device()->Contacts->GetContact(Context(), kBob);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->PushName, "Bob");
  auto alice = device()->Contacts->GetContact(Context(), kAlice);
  EXPECT_EQ(alice->PushName, "Alice") << "\"-\" is no name";
  EXPECT_EQ(harness_.events.Count<events::PushName>(), 1u) << "history sync raises no events";
}

}  // namespace
}  // namespace kestrel::social
