// The "?" commands typed into IM and chat conversations.
#include <gmock/gmock.h>

#include "conversation_test_support.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// Each test types a text through the protocol's own send_im or chat_send and reads two traces:
// lines written into the conversation and calls the session double recorded. A text taken as a
// command makes no "send_message" call; any other text makes exactly one.
class CommandTest : public ConversationTest {
 protected:
  // Hands the plugin's result back unchanged, because the number tells the outcomes apart: 0 after
  // a command that ran, -1 for one that lacks data, and otherwise whatever the session answered,
  // such as -107 or 1.
  int SendIm(PurpleAccount* account, const char* text) {
    return host_->protocol()->send_im(Connection(account), kPeer, text, PURPLE_MESSAGE_SEND);
  }

  // Builds the expected answer from the running libpurple and the host's UI info, so it holds for
  // whichever library the tests run on. Only the version built against is spelled out; if the
  // plugin's line changes there, this text must follow. The UI info has to hold "name" and
  // "version", since both lookups go straight into %s.
  std::string VersionsLine() const {
    GHashTable* ui = purple_core_get_ui_info();
    char* line = g_strdup_printf(
        "This is prpl-vireo-kestrel %s built against purple 2.14.14 running on purple %u.%u.%u. Host application is "
        "%s %s.",
        purple_plugin_get_version(host_->plugin()), purple_major_version, purple_minor_version, purple_micro_version,
        static_cast<const char*>(g_hash_table_lookup(ui, "name")),
        static_cast<const char*>(g_hash_table_lookup(ui, "version")));
    // g_strdup_printf gives the buffer to the caller, so the text is copied before the buffer is
    // freed.
    std::string out(line);
    g_free(line);
    return out;
  }
};

class HostVersionsCommandTest : public CommandTest, public ::testing::WithParamInterface<const char*> {};

// To libpurple a result of 0 means handled, with no echo of the typed line. The single write is
// therefore the answer itself and not the user's "?versions".
TEST_P(HostVersionsCommandTest, WritesTheVersionsIntoTheIM) {
  PurpleAccount* account = Login();
  EXPECT_EQ(SendIm(account, GetParam()), 0);
  auto writes = host_->WritesTo(kPeer);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].message, VersionsLine());
  EXPECT_EQ(writes[0].who, kPeer);
  // Both bits must be set, while further flags are left open. RECV shows the answer as an incoming
  // line and NO_LOG keeps it out of the logs.
  EXPECT_EQ(writes[0].flags & (PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG),
            PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG);
  EXPECT_TRUE(Recorder().Calls("send_message").empty());
}

// "?versionsX" gets the same answer because the command is matched by its beginning. The test
// names come from the index since "?" is not allowed in them; a third value would need a name of
// its own, as duplicates are rejected.
INSTANTIATE_TEST_SUITE_P(Words, HostVersionsCommandTest, ::testing::Values("?versions", "?versionsX"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Exact" : "LongerWord"); });

TEST_F(CommandTest, VersionsInAChatGoesIntoTheChat) {
  PurpleAccount* account = Login();
  // The table stays with the caller after join_chat, so the test destroys it.
  GHashTable* components = host_->protocol()->chat_info_defaults(Connection(account), kGroup);
  host_->protocol()->join_chat(Connection(account), components);
  g_hash_table_destroy(components);
  // The chat is addressed by the hash of its address cast to int, so an id can be negative when
  // the hash exceeds 2147483647.
  EXPECT_EQ(host_->protocol()->chat_send(Connection(account), static_cast<int>(g_str_hash(kGroup)), "?versions",
                                         PURPLE_MESSAGE_SEND),
            0);
  auto writes = host_->WritesTo(kGroup);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].message, VersionsLine());
  EXPECT_EQ(writes[0].who, kGroup);
}

struct OrdinaryCase {
  const char* name;
  const char* text;
};

class HostNotACommandTest : public CommandTest, public ::testing::WithParamInterface<OrdinaryCase> {};

TEST_P(HostNotACommandTest, IsSentAsAMessage) {
  PurpleAccount* account = Login();
  // The session's error reaches the host unchanged, and the call is recorded although it failed.
  EXPECT_EQ(SendIm(account, GetParam().text), -107);  // the double's "not connected"
  ASSERT_EQ(Recorder().Calls("send_message").size(), 1u);
  SessionCall call = Recorder().Calls("send_message")[0];
  EXPECT_THAT(call.texts[0], Optional(std::string(kPeer)));
  EXPECT_THAT(call.texts[1], Optional(std::string(GetParam().text)));
  EXPECT_EQ(call.number, 0);
}

// "?member" is one letter short of "?members", so even matching by the beginning does not catch
// it. "see ?versions" shows that a command counts only at the very start of the text.
INSTANTIATE_TEST_SUITE_P(Cases, HostNotACommandTest,
                         ::testing::Values(OrdinaryCase{"TooShortForMembers", "?member"},
                                           OrdinaryCase{"CaseMatters", "?Versions"},
                                           OrdinaryCase{"NotAtTheStart", "see ?versions"},
                                           OrdinaryCase{"Plain", "hello"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, ImSendResultIsTheSessions) {
  PurpleAccount* account = Login();
  // Replaces the double's usual -107, so the 1 can only come from the session's answer. A positive
  // result asks libpurple to echo the line.
  Recorder().SetAnswer("send_message", SessionAnswer::Number(1));
  EXPECT_EQ(SendIm(account, "hello"), 1);
}

class HostParticipantsInImTest : public CommandTest, public ::testing::WithParamInterface<const char*> {};

// An IM has a peer but no chat, so "who" is filled and "conv_chat" stays empty in the warning.
// Both words log ?participants, also when ?members was typed, and the session is not asked.
TEST_P(HostParticipantsInImTest, FailsWithAWarning) {
  PurpleAccount* account = Login();
  EXPECT_EQ(SendIm(account, GetParam()), -1);
  EXPECT_TRUE(host_->HasDebugLine(std::string("Trying to execute command ?participants with incomplete data. who: ") +
                                  kPeer + ", conv_chat: "));
  EXPECT_TRUE(Recorder().Calls("query_group_participants").empty());
  EXPECT_TRUE(Recorder().Calls("send_message").empty());
}

INSTANTIATE_TEST_SUITE_P(Words, HostParticipantsInImTest, ::testing::Values("?participants", "?members"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Participants" : "Members"); });

TEST_F(CommandTest, ParticipantsInAChatRefillsItsUsers) {
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer});
  GHashTable* components = host_->protocol()->chat_info_defaults(Connection(account), kGroup);
  host_->protocol()->join_chat(Connection(account), components);
  g_hash_table_destroy(components);
  // Joining already asked for the participants once and got only kPeer. Changing the answer now
  // means kUser can appear only if the command asks again, which is the second recorded query.
  ScriptParticipants({kPeer, kUser});
  EXPECT_EQ(host_->protocol()->chat_send(Connection(account), static_cast<int>(g_str_hash(kGroup)), "?members",
                                         PURPLE_MESSAGE_SEND),
            0);
  ASSERT_EQ(Recorder().Calls("query_group_participants").size(), 2u);
  EXPECT_THAT(Recorder().Calls("query_group_participants")[1].texts[0], Optional(std::string(kGroup)));
  EXPECT_THAT(Users(Chat(account, kGroup)), UnorderedElementsAre(kPeer, kUser));
  EXPECT_TRUE(Recorder().Calls("send_message").empty());
}

struct PresenceCommandCase {
  const char* name;
  const char* text;
  const char* override_after;  // null: removed
  const char* sent;
};

class HostPresenceCommandTest : public CommandTest, public ::testing::WithParamInterface<PresenceCommandCase> {};

// Starting from "unavailable" makes a removal visible, as the setting then reads back as null. In
// the "Unavailable" case the value does not change, so there the additional "send_presence" call
// is what shows that the command ran.
TEST_P(HostPresenceCommandTest, SetsOrRemovesTheOverrideAndSendsThePresence) {
  const PresenceCommandCase& c = GetParam();
  PurpleAccount* account = Login({{"presence-override", std::string("unavailable")}});
  // Only the growth is checked, so presences sent during login do not matter.
  size_t sent_before = Recorder().Calls("send_presence").size();
  EXPECT_EQ(SendIm(account, c.text), 0);
  EXPECT_STREQ(purple_account_get_string(account, "presence-override", nullptr), c.override_after);
  auto sent = Recorder().Calls("send_presence");
  ASSERT_EQ(sent.size(), sent_before + 1);
  EXPECT_THAT(sent.back().texts[0], Optional(std::string(c.sent)));
  // Session threads see the new override at once.
  EXPECT_EQ(Recorder().GetString(account, "presence-override", "none"),
            std::optional<std::string>(c.override_after != nullptr ? c.override_after : "none"));
}

// Whatever follows "?presence" is compared as it stands: " available" with its blank is not
// "available", so the override is removed and "available" is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostPresenceCommandTest,
    ::testing::Values(PresenceCommandCase{"Available", "?presenceavailable", "available", "available"},
                      PresenceCommandCase{"Unavailable", "?presenceunavailable", "unavailable", "unavailable"},
                      PresenceCommandCase{"BlankBeforeTheValueRemoves", "?presence available", nullptr, "available"},
                      PresenceCommandCase{"OtherValueRemoves", "?presenceaway", nullptr, "available"},
                      PresenceCommandCase{"NoValueRemoves", "?presence", nullptr, "available"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both commands return 0 without writing an answer, so the recorded session call is their only
// trace.
TEST_F(CommandTest, LogoutAndContactsReachTheSession) {
  PurpleAccount* account = Login();
  EXPECT_EQ(SendIm(account, "?contacts"), 0);
  ASSERT_EQ(Recorder().Calls("get_contacts").size(), 1u);
  EXPECT_EQ(Recorder().Calls("get_contacts")[0].number, 1);
  EXPECT_EQ(SendIm(account, "?logout"), 0);
  EXPECT_EQ(Recorder().Calls("logout").size(), 1u);
  EXPECT_TRUE(Recorder().Calls("send_message").empty());
  EXPECT_TRUE(host_->WritesTo(kPeer).empty());
}

}  // namespace
}  // namespace kestrel::testing
