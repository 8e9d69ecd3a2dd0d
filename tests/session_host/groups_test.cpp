// Groups and profile pictures: the real plugin against the simulated service's groups and picture host.
#include <algorithm>
#include <filesystem>
#include <set>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kFriends[] = "120363000000000001@g.us";
constexpr char kFriendsID[] = "120363000000000001";
constexpr char kFans[] = "120363000000000002@g.us";
constexpr char kAnnouncements[] = "120363000000000011@g.us";  // the last group of the list
constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kBob[] = "15550003333@s.whatsapp.net";

class SessionGroupsTest : public SimHostTest {
 protected:
  void Start(std::map<std::string, Setting> settings = {}) {
    account_ = NewAccount(kUser, std::move(settings));
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
    // Connecting asks for the group list once; its records are in before a test begins.
    ASSERT_TRUE(PumpUntil([&] { return purple_blist_find_chat(account_, kAnnouncements) != nullptr; }));
  }

  PurpleConnection* gc() const { return purple_account_get_connection(account_); }

  PurpleConversation* Chat(const char* group) const {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, group, account_);
  }

  std::set<std::string> Users(const char* group) const {
    std::set<std::string> out;
    PurpleConversation* conv = Chat(group);
    if (conv == nullptr) return out;
    for (GList* it = purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)); it != nullptr; it = it->next) {
      out.insert(purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy*>(it->data)));
    }
    return out;
  }

  void Join(const char* group) {
    GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(components, g_strdup("name"), g_strdup(group));
    serv_join_chat(gc(), components);
    g_hash_table_destroy(components);
  }

  int InfoQueries(const std::string& group_id) {
    auto answer = Sim("group-queries " + group_id);
    return answer ? std::stoi(*answer) : -1;
  }

  // "group" records about the group that the host has handled.
  int GroupRecords(const char* group) const {
    int n = 0;
    for (const DebugLine& line : host_->DebugLines()) {
      n += line.text.rfind("recieved group ", 0) == 0 &&
           line.text.find(std::string(" remote ") + group + " ") != std::string::npos;
    }
    return n;
  }

  bool WaitForUsers(const char* group, const std::set<std::string>& users,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return PumpUntil([&] { return Users(group) == users; }, limit);
  }

  bool WaitForDebug(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return PumpUntil([&] { return host_->HasDebugLine(needle); }, limit);
  }

  PurpleAccount* account_ = nullptr;
};

TEST_F(SessionGroupsTest, TheRoomListFillsWithTheServicesGroups) {
  Start();
  // The group list put every group into the buddy list under its subject.
  EXPECT_STREQ(purple_chat_get_name(purple_blist_find_chat(account_, kFans)), "Tom & Jerry <fans>");

  PurpleRoomlist* list = purple_roomlist_get_list(gc());
  ASSERT_NE(list, nullptr);
  purple_roomlist_ref(list);
  ASSERT_TRUE(PumpUntil([&] { return !purple_roomlist_get_in_progress(list); }));
  std::map<std::string, std::string> rooms;
  for (GList* it = list->rooms; it != nullptr; it = it->next) {
    auto* room = static_cast<PurpleRoomlistRoom*>(it->data);
    GList* fields = purple_roomlist_room_get_fields(room);
    rooms[purple_roomlist_room_get_name(room)] = fields != nullptr ? static_cast<const char*>(fields->data) : "";
  }
  purple_roomlist_unref(list);
  EXPECT_EQ(rooms, (std::map<std::string, std::string>{{kFriends, "Sim Friends"},
                                                       {kFans, "Tom & Jerry <fans>"},
                                                       {"120363000000000010@g.us", "Sim Community"},
                                                       {"120363000000000011@g.us", "Sim Announcements"}}));
}

TEST_F(SessionGroupsTest, AGroupListTheServiceRefusesEndsTheConnection) {
  ASSERT_TRUE(Sim("group-list-fail 1 500"));
  account_ = NewAccount();
  SeedLinkedDevice(account_);
  Connect(account_);
  ASSERT_TRUE(WaitForDisconnect(account_));
  EXPECT_EQ(DisconnectOf(account_)->text.rfind("Unable to get list of groups: ", 0), 0u)
      << DisconnectOf(account_)->text;
  EXPECT_EQ(DisconnectOf(account_)->reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
}

TEST_F(SessionGroupsTest, JoiningShowsTheSubjectAndTheParticipantsByPhoneNumber) {
  Start();
  Join(kFans);
  // Every member of this group is named by its LID; the chat lists their phone numbers.
  EXPECT_TRUE(WaitForUsers(kFans, {kUser, kBob, "15550009999@s.whatsapp.net"})) << Users(kFans).size();
  EXPECT_TRUE(
      PumpUntil([&] { return std::string(purple_conversation_get_title(Chat(kFans))) == "Tom & Jerry <fans>"; }));
}

TEST_F(SessionGroupsTest, ChangeNotificationsUpdateTheChatAndTheNextQuery) {
  Start();
  Join(kFriends);
  ASSERT_TRUE(WaitForUsers(kFriends, {kUser, kAlice, kBob}));
  // The join's participant query must be answered before the changes: an answer the service made before them but
  // that arrived after one would put back the members it had then. The group list at login gave the first record.
  ASSERT_TRUE(PumpUntil([&] { return GroupRecords(kFriends) >= 2; }));

  ASSERT_TRUE(Sim(std::string("gp2 ") + kFriendsID + " add " + kAlice + " 15550004444@s.whatsapp.net"));
  EXPECT_TRUE(WaitForUsers(kFriends, {kUser, kAlice, kBob, "15550004444@s.whatsapp.net"}));
  ASSERT_TRUE(Sim(std::string("gp2 ") + kFriendsID + " remove " + kAlice + " " + kAlice + " " + kBob));
  EXPECT_TRUE(WaitForUsers(kFriends, {kUser, "15550004444@s.whatsapp.net"}));

  ASSERT_TRUE(Sim(std::string("gp2 ") + kFriendsID + " subject " + kAlice + " Cats & <dogs>"));
  ASSERT_TRUE(Sim(std::string("gp2 ") + kFriendsID + " description " + kAlice + " Bring <b>snacks</b>"));
  ASSERT_TRUE(Sim(std::string("gp2 ") + kFriendsID + " surprise " + kAlice));
  auto written = [&](const std::string& text) {
    for (const auto& w : host_->WritesTo(kFriends)) {
      if (w.message == text && w.who == kAlice) return true;
    }
    return false;
  };
  EXPECT_TRUE(PumpUntil([&] { return written("changed the group name to: Cats &amp; &lt;dogs&gt;"); }));
  EXPECT_TRUE(PumpUntil([&] { return written("changed the group description to: Bring &lt;b&gt;snacks&lt;/b&gt;"); }));
  EXPECT_TRUE(WaitForDebug("Unhandled change of group 120363000000000001@g.us: "));
  EXPECT_TRUE(PumpUntil([&] { return std::string(purple_conversation_get_title(Chat(kFriends))) == "Cats & <dogs>"; }));

  // The service applied the changes too: the next participant query agrees with the chat.
  const int before = InfoQueries(kFriendsID);
  purple_conv_chat_clear_users(PURPLE_CONV_CHAT(Chat(kFriends)));
  serv_chat_send(gc(), purple_conv_chat_get_id(PURPLE_CONV_CHAT(Chat(kFriends))), "?participants", PURPLE_MESSAGE_SEND);
  EXPECT_TRUE(WaitForUsers(kFriends, {kUser, "15550004444@s.whatsapp.net"}));
  EXPECT_TRUE(PumpUntil([&] { return InfoQueries(kFriendsID) == before + 1; }));
}

TEST_F(SessionGroupsTest, AParticipantQueryThatFailsTwiceIsAnsweredByALaterAttempt) {
  Start();
  ASSERT_TRUE(Sim(std::string("group-fail ") + kFriendsID + " 2 404"));
  const int before = InfoQueries(kFriendsID);
  const int records = GroupRecords(kFriends);
  Join(kFriends);
  EXPECT_TRUE(WaitForDebug("Retrying…"));
  // The list the client already knew fills the chat at once; the third attempt's answer comes as a record.
  EXPECT_TRUE(PumpUntil([&] { return GroupRecords(kFriends) == records + 1; }));
  EXPECT_EQ(InfoQueries(kFriendsID), before + 3);
  EXPECT_EQ(Users(kFriends), (std::set<std::string>{kUser, kAlice, kBob}));
  EXPECT_FALSE(host_->HasDebugLine("Giving up."));
}

TEST_F(SessionGroupsTest, AParticipantQueryThatAlwaysFailsGivesUpAfterTenRetries) {
  Start();
  ASSERT_TRUE(Sim(std::string("group-fail ") + kFriendsID + " -1 403"));
  const int before = InfoQueries(kFriendsID);
  Join(kFriends);
  // One attempt and ten retries, a second apart.
  ASSERT_TRUE(WaitForDebug("Giving up.", std::chrono::seconds(30)));
  EXPECT_EQ(InfoQueries(kFriendsID), before + 11);
  EXPECT_TRUE(host_->HasDebugLine("you're not participating in that group"));
  EXPECT_TRUE(purple_account_is_connected(account_));
}

class SessionPicturesTest : public SessionGroupsTest {
 protected:
  void SetUp() override {
    SessionGroupsTest::SetUp();
    if (HasFatalFailure()) return;
    ca_file_ = (std::filesystem::path(purple_user_dir()) / "picture-ca.pem").string();
    ASSERT_TRUE(Sim("picture-ca " + ca_file_)) << sim_error_;
    setenv("KESTREL_TEST_CA_FILE", ca_file_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTREL_TEST_CA_FILE");
    SessionGroupsTest::TearDown();
  }

  // A buddy in the list before the connection: its picture is requested when the connection completes.
  void StartWithBuddy(const std::string& icons) {
    account_ = NewAccount(kUser, {{"get-icons", icons}});
    purple_blist_add_buddy(purple_buddy_new(account_, kAlice, nullptr), nullptr, nullptr, nullptr);
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  void Reconnect() {
    Disconnect(account_);
    ConnectLinked(account_);
  }

  size_t IconSize() const {
    PurpleBuddyIcon* icon = purple_buddy_icons_find(account_, kAlice);
    if (icon == nullptr) return 0;
    size_t size = 0;
    purple_buddy_icon_get_data(icon, &size);
    return size;
  }

  std::string BuddySetting(const char* key) const {
    const char* value = purple_blist_node_get_string(PURPLE_BLIST_NODE(purple_find_buddy(account_, kAlice)), key);
    return value != nullptr ? value : "";
  }

  std::vector<std::string> Downloads() {
    auto answer = Sim("picture-downloads");
    std::vector<std::string> out;
    std::string text = answer.value_or("");
    for (size_t start = 0; !text.empty() && start <= text.size();) {
      size_t end = text.find(';', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string ca_file_;
};

// The trust file of the console simulator (what scripts/run --local hands the client) names the app-state media
// host's CA and the picture host's: one CA, so the picture host's certificate checks.
TEST_F(SessionGroupsTest, ABuddyIconLoadsWithTheConsoleSimulatorsTrustFile) {
  EnableSync();
  account_ = NewAccount(kUser, {{"get-icons", "preview"}});
  purple_blist_add_buddy(purple_buddy_new(account_, kAlice, nullptr), nullptr, nullptr, nullptr);
  SeedLinkedDevice(account_);
  ConnectLinked(account_);
  EXPECT_TRUE(PumpUntil([&] {
    PurpleBuddyIcon* icon = purple_buddy_icons_find(account_, kAlice);
    return icon != nullptr;
  }));
  EXPECT_FALSE(host_->HasDebugLine("certificate signature failure"));
}

TEST_F(SessionPicturesTest, APreviewByDefaultSetting) {
  StartWithBuddy("preview");
  EXPECT_TRUE(PumpUntil([&] { return IconSize() == 69; })) << IconSize();
  EXPECT_EQ(BuddySetting("picture_id"), "pic-1");
  EXPECT_EQ(BuddySetting("picture_date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(Downloads(), std::vector<std::string>{"preview/pic-1 200"});
}

// "picture alice" at the console: the contact's new picture replaces the buddy icon. The change notification names
// the new id, which the client must not take for the one it already has.
TEST_F(SessionPicturesTest, AContactsNewPictureFromTheConsoleReplacesTheIcon) {
  ASSERT_TRUE(Sim("contacts")) << sim_error_;
  StartWithBuddy("preview");
  ASSERT_TRUE(PumpUntil([&] { return BuddySetting("picture_id") == "pic-1"; }));
  const std::string answer = Sim("phone picture alice").value_or(sim_error_);
  const std::string prefix = "phone: alice set the picture ";
  ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
  const std::string id = answer.substr(prefix.size());
  EXPECT_TRUE(PumpUntil([&] { return BuddySetting("picture_id") == id; })) << BuddySetting("picture_id");
  EXPECT_EQ(IconSize(), 69u);
}

TEST_F(SessionPicturesTest, TheOriginalBySetting) {
  StartWithBuddy("original");
  EXPECT_TRUE(PumpUntil([&] { return IconSize() == 72; })) << IconSize();
  EXPECT_EQ(Downloads(), std::vector<std::string>{"image/pic-1 200"});
}

TEST_F(SessionPicturesTest, AnUnchangedPictureIsNotFetchedAgain) {
  StartWithBuddy("preview");
  ASSERT_TRUE(PumpUntil([&] { return IconSize() == 69; }));
  Reconnect();
  // The second request names the picture the host has; the service says it is unchanged.
  ASSERT_TRUE(PumpUntil([&] {
    auto queries = Sim("picture-queries").value_or("");
    return queries.find(std::string(kAlice) + " preview pic-1") != std::string::npos;
  }));
  host_->PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(IconSize(), 69u);
}

TEST_F(SessionPicturesTest, OnlyAReadablePictureInA200AnswerBecomesTheIcon) {
  struct Case {
    const char* fault;
    const char* log;
  };
  const Case cases[] = {
      {"status 404", "not downloaded: HTTP status 404"},
      {"status 500", "not downloaded: HTTP status 500"},
      // Reading the body is a failure point of its own, with its own text.
      {"oversize 5000000", "Error while transferring profile picture for 15550002222@s.whatsapp.net: "},
      {"hangup", "Error downloading profile picture for 15550002222@s.whatsapp.net: "},
      {"garbage", "is not an image the host can read"},
  };
  StartWithBuddy("preview");
  ASSERT_TRUE(PumpUntil([&] { return IconSize() == 69; }));
  ASSERT_TRUE(Sim("picture-set " + std::string(kAlice) + " pic-2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(Sim(std::string("picture-fault ") + c.fault)) << sim_error_;
    Reconnect();
    EXPECT_TRUE(WaitForDebug(c.log));
    // The old picture stays, and so does what identifies it.
    EXPECT_EQ(IconSize(), 69u);
    EXPECT_EQ(BuddySetting("picture_id"), "pic-1");
  }
}

}  // namespace
}  // namespace kestrel::testing
