// Group chats: joining and entering, chat lines, the room list and "group" records.
#include <gmock/gmock.h>

#include "conversation_test_support.h"
#include "host/connection_data.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// Tests group chats from two sides: through the protocol's own functions, as a UI would call them,
// and through records dispatched by the bridge. Results are read from libpurple's conversations
// and buddy list, from the calls the session recorder has counted, and from the writes and
// user-list changes the host has noted. Chats are addressed by an id derived from the group
// address, so a test can compute it without asking for it. Participants are scripted before the
// join or message that queries them.
class GroupChatTest : public ConversationTest {
 protected:
  // A null argument leaves its key out of the table, which is a different case from an empty
  // string: Join(account, kGroup, "") still supplies a topic.
  void Join(PurpleAccount* account, const char* jid, const char* topic) {
    GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    // Keys and values are duplicated because the table frees both with g_free when it is
    // destroyed.
    if (jid != nullptr) g_hash_table_insert(components, g_strdup("name"), g_strdup(jid));
    if (topic != nullptr) g_hash_table_insert(components, g_strdup("topic"), g_strdup(topic));
    host_->protocol()->join_chat(Connection(account), components);
    g_hash_table_destroy(components);
  }
};

TEST_F(GroupChatTest, JoiningEntersTheChatWithItsParticipants) {
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer, kUser});
  Join(account, kGroup, "Family");

  PurpleConversation* conv = Chat(account, kGroup);
  ASSERT_NE(conv, nullptr);
  EXPECT_THAT(Users(conv), UnorderedElementsAre(kPeer, kUser));
  EXPECT_STREQ(static_cast<const char*>(purple_conversation_get_data(conv, "name")), kGroup);
  EXPECT_STREQ(purple_conv_chat_get_nick(purple_conversation_get_chat_data(conv)), kUser);
  // The id is the unsigned string hash of the address cast to int, so it may be negative. Sending
  // and leaving use the same computation to find the chat.
  EXPECT_EQ(purple_conv_chat_get_id(purple_conversation_get_chat_data(conv)), static_cast<int>(g_str_hash(kGroup)));
  ASSERT_EQ(Recorder().Calls("query_group_participants").size(), 1u);
  EXPECT_THAT(Recorder().Calls("query_group_participants")[0].texts[0], Optional(std::string(kGroup)));

  // With the default settings a join also puts the group on the buddy list, with the topic as its
  // displayed name and in the same "Whatsapp" group that AddBuddy uses.
  PurpleChat* chat = host_->protocol()->find_blist_chat(account, kGroup);
  ASSERT_NE(chat, nullptr);
  EXPECT_STREQ(purple_chat_get_name(chat), "Family");
  EXPECT_STREQ(purple_group_get_name(purple_chat_get_group(chat)), "Whatsapp");
}

TEST_F(GroupChatTest, EnteringAnOpenChatAgainDoesNotQueryAgainButARejoinDoes) {
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer});
  Join(account, kGroup, "");
  Join(account, kGroup, "");
  // The second join finds the chat open and entered, so the count stays at one.
  EXPECT_EQ(Recorder().Calls("query_group_participants").size(), 1u);

  PurpleConversation* conv = Chat(account, kGroup);
  ASSERT_NE(conv, nullptr);
  // As a UI leaves it when the chat was left and should come back.
  serv_got_chat_left(Connection(account), static_cast<int>(g_str_hash(kGroup)));
  // The chat now counts as left, but its conversation still exists. This flag is set on that
  // conversation before the join, and the join has to clear it again.
  purple_conversation_set_data(conv, "want-to-rejoin", GINT_TO_POINTER(TRUE));
  ScriptParticipants({kPeer, "491700000009@s.whatsapp.net"});
  Join(account, kGroup, "");
  EXPECT_EQ(Recorder().Calls("query_group_participants").size(), 2u);
  // The rejoin revives the same conversation object instead of opening a second one, so pointers
  // held by a UI stay usable.
  EXPECT_EQ(Chat(account, kGroup), conv);
  EXPECT_FALSE(purple_conv_chat_has_left(purple_conversation_get_chat_data(conv)));
  EXPECT_EQ(purple_conversation_get_data(conv, "want-to-rejoin"), nullptr);
  // The second answer has taken effect: the list holds the newcomer, and kPeer appears once
  // although both answers name it.
  EXPECT_THAT(Users(conv), UnorderedElementsAre(kPeer, "491700000009@s.whatsapp.net"));
  // Leaving took the chat off the connection's list, so finding it by id shows that the rejoin
  // registered it again.
  EXPECT_EQ(purple_find_chat(Connection(account), static_cast<int>(g_str_hash(kGroup))), conv);
}

TEST_F(GroupChatTest, JoinWithoutAddressDoesNothing) {
  PurpleAccount* account = Login();
  Join(account, nullptr, "Family");
  EXPECT_TRUE(Recorder().Calls("query_group_participants").empty());
  // purple_get_chats covers the whole process, so the check looks only for chats of this account
  // rather than for an empty list.
  for (GList* it = purple_get_chats(); it != nullptr; it = it->next) {
    EXPECT_NE(purple_conversation_get_account(static_cast<PurpleConversation*>(it->data)), account);
  }
}

// The setting governs the buddy list alone: the conversation opens as usual, but no entry is made
// for it.
TEST_F(GroupChatTest, JoinLeavesTheBuddyListAloneWithoutTheSetting) {
  PurpleAccount* account = Login({{"update-buddy-on-message", false}});
  Join(account, kGroup, "Family");
  EXPECT_NE(Chat(account, kGroup), nullptr);
  EXPECT_EQ(host_->protocol()->find_blist_chat(account, kGroup), nullptr);
}

TEST_F(GroupChatTest, GroupMessageEntersTheChatOnce) {
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer});
  // The first message opens the chat and queries the participants; the second finds it open. Two
  // lines are therefore written after one query.
  for (const char* text : {"first", "second"}) {
    Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kGroup).Group(1).Sender(kPeer).Text(text).Timestamp(1700000000));
  }
  EXPECT_EQ(Recorder().Calls("query_group_participants").size(), 1u);
  auto writes = host_->WritesTo(kGroup);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].who, kPeer);
  EXPECT_EQ(writes[0].message, "first");
  EXPECT_TRUE(writes[0].flags & PURPLE_MESSAGE_RECV);
}

TEST_F(GroupChatTest, OwnGroupLineFromThePhoneIsShownAsSent) {
  PurpleAccount* account = Login();
  Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kGroup).Group(1).Sender(kUser).Text("from my phone"));
  auto writes = host_->WritesTo(kGroup);
  ASSERT_EQ(writes.size(), 1u);
  // Masking first and comparing with both flags demands that both are set while ignoring unrelated
  // ones. A plain truth test would pass with just one of them.
  EXPECT_EQ(writes[0].flags & (PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_REMOTE_SEND),
            PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_REMOTE_SEND);
  EXPECT_FALSE(writes[0].flags & PURPLE_MESSAGE_RECV);
}

// One outcome of a send. session_result is what the scripted session answers and also what
// chat_send must return unchanged; echoed tells whether the plugin itself writes the line into the
// chat. A result of 1 gives one write, while 0 and -107 give none.
struct ChatSendCase {
  const char* name;
  int session_result;
  bool echoed;
};

class HostChatSendTest : public GroupChatTest, public ::testing::WithParamInterface<ChatSendCase> {};

TEST_P(HostChatSendTest, WritesItsOwnEchoOnlyWhenTheHostShouldShowTheLine) {
  const ChatSendCase& c = GetParam();
  PurpleAccount* account = Login();
  // The chat must be open before sending, because chat_send receives only the id and has to find
  // the conversation, and with it the group address, from that.
  Join(account, kGroup, "");
  Recorder().SetAnswer("send_message", SessionAnswer::Number(c.session_result));
  int id = static_cast<int>(g_str_hash(kGroup));
  EXPECT_EQ(host_->protocol()->chat_send(Connection(account), id, "hello all", PURPLE_MESSAGE_SEND), c.session_result);
  ASSERT_EQ(Recorder().Calls("send_message").size(), 1u);
  SessionCall call = Recorder().Calls("send_message")[0];
  EXPECT_THAT(call.texts[0], Optional(std::string(kGroup)));
  EXPECT_THAT(call.texts[1], Optional(std::string("hello all")));
  EXPECT_EQ(call.number, 1);  // a group
  auto writes = host_->WritesTo(kGroup);
  // A fatal assertion, so that writes[0] below is not read from an empty vector.
  ASSERT_EQ(writes.size(), c.echoed ? 1u : 0u);
  if (c.echoed) {
    EXPECT_EQ(writes[0].who, kUser);
    EXPECT_EQ(writes[0].message, "hello all");
    EXPECT_TRUE(writes[0].flags & PURPLE_MESSAGE_SEND);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostChatSendTest,
                         ::testing::Values(ChatSendCase{"ShownByTheHost", 1, true},
                                           ChatSendCase{"ShownByTheSession", 0, false},
                                           ChatSendCase{"Failed", -107, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No chat has the id 12345, so the call returns -6 before the session is asked to send anything.
TEST_F(GroupChatTest, ChatSendWithoutConversationIsRefused) {
  PurpleAccount* account = Login();
  EXPECT_EQ(host_->protocol()->chat_send(Connection(account), 12345, "hello", PURPLE_MESSAGE_SEND), -6);
  EXPECT_TRUE(Recorder().Calls("send_message").empty());
}

TEST_F(GroupChatTest, ChatInfoAndDefaults) {
  PurpleAccount* account = Login();
  GList* entries = host_->protocol()->chat_info(Connection(account));
  // The length is asserted first because the next lines dereference both the first and the second
  // entry.
  ASSERT_EQ(g_list_length(entries), 2u);
  auto* jid = static_cast<proto_chat_entry*>(entries->data);
  auto* topic = static_cast<proto_chat_entry*>(entries->next->data);
  EXPECT_STREQ(jid->label, "JID");
  EXPECT_STREQ(jid->identifier, "name");
  EXPECT_TRUE(jid->required);
  EXPECT_STREQ(topic->label, "Group Name");
  EXPECT_STREQ(topic->identifier, "topic");
  EXPECT_TRUE(topic->required);
  // Frees the list and the entry structs, but not the label and identifier strings they point to.
  g_list_free_full(entries, g_free);

  GHashTable* defaults = host_->protocol()->chat_info_defaults(Connection(account), kGroup);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(defaults, "name")), kGroup);
  // The topic is present but empty, since only the address was given.
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(defaults, "topic")), "");
  char* name = host_->protocol()->get_chat_name(defaults);
  EXPECT_STREQ(name, kGroup);
  // The returned name is the caller's to free, separately from the table.
  g_free(name);
  g_hash_table_destroy(defaults);
  // Without a name the result is an empty table, not null, so it still has to be destroyed.
  GHashTable* empty = host_->protocol()->chat_info_defaults(Connection(account), nullptr);
  EXPECT_EQ(g_hash_table_size(empty), 0u);
  g_hash_table_destroy(empty);
}

// Pairs each room's name, which is the group address, with its first field, the topic. Each room
// needs a name and a first field that are not null, since both are turned into strings.
std::vector<std::pair<std::string, std::string>> Rooms(PurpleRoomlist* list) {
  std::vector<std::pair<std::string, std::string>> rooms;
  for (GList* it = list->rooms; it != nullptr; it = it->next) {
    auto* room = static_cast<PurpleRoomlistRoom*>(it->data);
    rooms.emplace_back(purple_roomlist_room_get_name(room),
                       static_cast<const char*>(purple_roomlist_room_get_fields(room)->data));
  }
  return rooms;
}

TEST_F(GroupChatTest, RoomListIsFilledByGroupRecordsUntilOneWithoutAddress) {
  PurpleAccount* account = Login();
  PurpleConnection* gc = Connection(account);
  PurpleRoomlist* list = host_->protocol()->roomlist_get_list(gc);
  ASSERT_NE(list, nullptr);
  // This reference keeps the list alive after the connection lets go of it, so its progress flag
  // can still be read once the closing record has been handled.
  purple_roomlist_ref(list);  // as a UI does
  EXPECT_TRUE(purple_roomlist_get_in_progress(list));
  GList* fields = purple_roomlist_get_fields(list);
  ASSERT_EQ(g_list_length(fields), 1u);
  auto* field = static_cast<PurpleRoomlistField*>(fields->data);
  EXPECT_EQ(purple_roomlist_field_get_type(field), PURPLE_ROOMLIST_FIELD_STRING);
  EXPECT_STREQ(purple_roomlist_field_get_label(field), "Group Name");
  EXPECT_STREQ(field->name, "topic");
  EXPECT_FALSE(purple_roomlist_field_get_hidden(field));
  EXPECT_EQ(Recorder().Calls("query_groups").size(), 1u);

  // While a list is in progress, a second request returns the same object and sends no new query.
  EXPECT_EQ(host_->protocol()->roomlist_get_list(gc), list);
  EXPECT_TRUE(host_->HasDebugLine("Already getting roomlist.\n"));
  EXPECT_EQ(Recorder().Calls("query_groups").size(), 1u);

  // One record serves two purposes: it adds a room to the running list and puts the group on the
  // buddy list.
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Participants({kPeer, kUser}));
  EXPECT_THAT(Rooms(list), ElementsAre(std::make_pair(std::string(kGroup), std::string("Family"))));
  PurpleChat* chat = host_->protocol()->find_blist_chat(account, kGroup);
  ASSERT_NE(chat, nullptr);
  EXPECT_STREQ(purple_chat_get_name(chat), "Family");
  EXPECT_EQ(Chat(account, kGroup), nullptr);  // not joined without "autojoin-chats"

  // A group record without an address marks the end: progress stops and the connection drops its
  // pointer to the list.
  Dispatch(Record(account, LARK_MESSAGE_GROUP));
  EXPECT_FALSE(purple_roomlist_get_in_progress(list));
  auto* data = static_cast<lark_connection_data*>(purple_connection_get_protocol_data(gc));
  EXPECT_EQ(data->roomlist, nullptr);
  purple_roomlist_unref(list);

  // With the pointer cleared, the request starts afresh, which raises the query count from one to
  // two.
  PurpleRoomlist* next = host_->protocol()->roomlist_get_list(gc);  // a new list may start now
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(Recorder().Calls("query_groups").size(), 2u);
}

TEST_F(GroupChatTest, EndOfTheContactListAsksForTheRoomList) {
  PurpleAccount* account = Login();
  // A name record without an address ends the contact list. It starts the group query although no
  // UI has asked for a room list.
  Dispatch(Record(account, LARK_MESSAGE_NAME));
  EXPECT_EQ(Recorder().Calls("query_groups").size(), 1u);
  auto* data = static_cast<lark_connection_data*>(purple_connection_get_protocol_data(Connection(account)));
  EXPECT_NE(data->roomlist, nullptr);
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family"));
  EXPECT_NE(host_->protocol()->find_blist_chat(account, kGroup), nullptr);
}

TEST_F(GroupChatTest, RoomListWithoutConnectionDataWarns) {
  PurpleAccount* account = Login();
  PurpleConnection* gc = Connection(account);
  void* data = purple_connection_get_protocol_data(gc);
  // Takes the connection data away for a single call. The pointer is kept and put back below,
  // because later use of the connection, including its shutdown, depends on it.
  purple_connection_set_protocol_data(gc, nullptr);
  {
    // The inner scope puts the previous log handler back before the test goes on.
    GLibWarnings warnings;
    EXPECT_EQ(host_->protocol()->roomlist_get_list(gc), nullptr);
    // GLib's precondition macros log the text of the failed condition, so this string depends on
    // the variable name used in the checked function.
    EXPECT_TRUE(warnings.Has("wpd != NULL"));
  }
  purple_connection_set_protocol_data(gc, data);
  EXPECT_TRUE(Recorder().Calls("query_groups").empty());
}

TEST_F(GroupChatTest, GroupRecordReplacesTheUsersOfAnOpenChat) {
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer});
  Join(account, kGroup, "");
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Participants({kUser, kPeer}));
  EXPECT_THAT(Users(Chat(account, kGroup)), UnorderedElementsAre(kUser, kPeer));
  // Still the one query from the join: the record brings its own participants, so opening with
  // kPeer alone and ending with two users needs no second request.
  EXPECT_EQ(Recorder().Calls("query_group_participants").size(), 1u);
}

// A user list changes by difference: the same list again shows nothing (Finch prints every list it is given), and
// the own user is never removed (BitlBee turns a removal into the IRC user's PART), even by a list without it.
TEST_F(GroupChatTest, GroupRecordsChangeTheUserListByDifferenceAndNeverRemoveTheOwnUser) {
  constexpr char kNewcomer[] = "491700000009@s.whatsapp.net";
  PurpleAccount* account = Login();
  ScriptParticipants({kPeer, kUser});
  Join(account, kGroup, "");
  // The join reports all its users in a single change that is not marked as new arrivals, because
  // they were there before.
  ASSERT_EQ(host_->chat_changes.size(), 1u);
  EXPECT_THAT(host_->chat_changes[0].added, UnorderedElementsAre(kPeer, kUser));
  EXPECT_FALSE(host_->chat_changes[0].new_arrivals);

  // Another order and a repeated kPeer still describe the same set of users, so the count of
  // changes stays at one.
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Participants({kUser, kPeer, kPeer}));
  EXPECT_EQ(host_->chat_changes.size(), 1u);

  // The new list lacks both present users. kPeer is removed in one change and the newcomer added
  // in the next, which takes the count from one to three, while kUser stays.
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Participants({kNewcomer}));
  ASSERT_EQ(host_->chat_changes.size(), 3u);
  EXPECT_THAT(host_->chat_changes[1].removed, ElementsAre(kPeer));
  EXPECT_THAT(host_->chat_changes[2].added, ElementsAre(kNewcomer));
  EXPECT_TRUE(host_->chat_changes[2].new_arrivals);
  EXPECT_THAT(Users(Chat(account, kGroup)), UnorderedElementsAre(kUser, kNewcomer));
}

TEST_F(GroupChatTest, AutojoinEntersWithTheRecordsParticipants) {
  PurpleAccount* account = Login({{"autojoin-chats", true}, {"request-contacts-after-login", false}});
  Dispatch(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Participants({kPeer, kUser}));
  PurpleConversation* conv = Chat(account, kGroup);
  ASSERT_NE(conv, nullptr);
  EXPECT_THAT(Users(conv), UnorderedElementsAre(kPeer, kUser));
  // The record already names the participants, so entering the chat asks the session for nothing.
  EXPECT_TRUE(Recorder().Calls("query_group_participants").empty());
  EXPECT_EQ(host_->protocol()->find_blist_chat(account, kGroup),
            nullptr);  // the buddy list only with the contact setting
}

TEST_F(GroupChatTest, ClosingDuringTheGroupListReleasesTheRoomList) {
  PurpleAccount* account = Login();
  PurpleRoomlist* list = host_->protocol()->roomlist_get_list(Connection(account));
  // The test's own reference lets it inspect the list after the disconnect has released the
  // connection's.
  purple_roomlist_ref(list);
  purple_account_disconnect(account);
  // Disconnecting also ends the progress state, so a UI still holding the list does not wait for
  // more rooms.
  EXPECT_FALSE(purple_roomlist_get_in_progress(list));
  purple_roomlist_unref(list);
}

}  // namespace
}  // namespace kestrel::testing
