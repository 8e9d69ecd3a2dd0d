// Messages into conversations, buddy names, presence, tooltips, profile pictures and the read-receipt hook.
#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "conversation_test_support.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The flags are checked as two masks: every bit of expected_flags must be set and no bit of
// absent_flags may be. Bits in neither mask are left open.
struct EchoCase {
  const char* name;
  const char* sender;
  int8_t outgoing;
  int expected_flags;
  int absent_flags;
};

class HostEchoTest : public ConversationTest, public ::testing::WithParamInterface<EchoCase> {};

// The record's text, time and peer must arrive unchanged whoever wrote the line; only the flags
// depend on the case. The line is filed under the remote address, so the user's own lines also
// land in the peer's conversation.
TEST_P(HostEchoTest, ShowsTheLineInTheIMWithItsDirection) {
  const EchoCase& c = GetParam();
  PurpleAccount* account = Login();
  Dispatch(Record(account, LARK_MESSAGE_TEXT)
               .Remote(kPeer)
               .Sender(c.sender)
               .Outgoing(c.outgoing)
               .Text("on my way")
               .Timestamp(1700000000));
  auto writes = host_->WritesTo(kPeer);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].who, kPeer);
  EXPECT_EQ(writes[0].message, "on my way");
  EXPECT_EQ(writes[0].mtime, 1700000000);
  EXPECT_EQ(writes[0].flags & c.expected_flags, c.expected_flags);
  EXPECT_EQ(writes[0].flags & c.absent_flags, 0);
}

// The direction follows from the sender and not from the outgoing mark alone. A line by kUser with
// outgoing 0 was written on another device and gets REMOTE_SEND besides SEND; with outgoing 1 it
// is a plain SEND. The same 0 with kPeer as sender gives RECV.
INSTANTIATE_TEST_SUITE_P(Cases, HostEchoTest,
                         ::testing::Values(EchoCase{"WrittenOnThePhone", kUser, 0,
                                                    PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_REMOTE_SEND,
                                                    PURPLE_MESSAGE_RECV},
                                           EchoCase{"SentFromHere", kUser, 1, PURPLE_MESSAGE_SEND,
                                                    PURPLE_MESSAGE_REMOTE_SEND | PURPLE_MESSAGE_RECV},
                                           EchoCase{"FromThePeer", kPeer, 0, PURPLE_MESSAGE_RECV, PURPLE_MESSAGE_SEND}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name in such a record is the user's own. Adding the peer from it would put a buddy called
// "Me" into the list.
TEST_F(ConversationTest, EchoOfAnotherDeviceDoesNotAddTheBuddy) {
  PurpleAccount* account = Login();
  Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kUser).Text("hi").Name("Me"));
  EXPECT_EQ(purple_find_buddy(account, kPeer), nullptr);
}

struct MessageIdCase {
  const char* name;
  bool display_id;
  const char* shown;
};

class HostMessageIdTest : public ConversationTest, public ::testing::WithParamInterface<MessageIdCase> {};

// The text is already markup and passes unchanged, while the id is escaped before it goes into the
// span: 3EB0<"&> becomes 3EB0&lt;&quot;&amp;&gt;. Without that, an id could break the markup of
// the whole line.
TEST_P(HostMessageIdTest, AppendsTheEscapedIdOnlyWhenAsked) {
  const MessageIdCase& c = GetParam();
  PurpleAccount* account = Login({{"display-message-id", c.display_id}});
  Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Text("<b>hi</b>").Id("3EB0<\"&>"));
  ASSERT_EQ(host_->WritesTo(kPeer).size(), 1u);
  EXPECT_EQ(host_->WritesTo(kPeer)[0].message, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostMessageIdTest,
                         ::testing::Values(MessageIdCase{"Shown", true,
                                                         "<b>hi</b> <span lang=\"id\">3EB0&lt;&quot;&amp;&gt;</span>"},
                                           MessageIdCase{"Hidden", false, "<b>hi</b>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends both kinds of record that would add kPeer as a buddy, a message and a name, each with a
// name to use. The message must still be shown, so only the buddy list is closed to @lid
// addresses.
TEST_F(ConversationTest, LidPeerIsNeverAddedButItsMessagesAreShown) {
  PurpleAccount* account = Login();
  constexpr char kLid[] = "118755231367355@lid";
  Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kLid).Sender(kLid).Name("Alice").Text("hello"));
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kLid).Name("Alice"));
  ASSERT_EQ(host_->WritesTo(kLid).size(), 1u);
  EXPECT_EQ(host_->WritesTo(kLid)[0].message, "hello");
  EXPECT_EQ(purple_find_buddy(account, kLid), nullptr);
}

// The login without settings also shows the default: a message from an unknown peer adds a buddy,
// in the group "Whatsapp".
TEST_F(ConversationTest, MessageAddsTheBuddyOnlyWithTheSetting) {
  PurpleAccount* with = Login();
  Dispatch(Record(with, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Name("Alice").Text("hello"));
  PurpleBuddy* buddy = purple_find_buddy(with, kPeer);
  ASSERT_NE(buddy, nullptr);
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Alice");
  EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(buddy)), "Whatsapp");

  // Buddies are looked up per account, so this login uses a second address. The buddy just added
  // to the first account cannot be found here by mistake.
  PurpleAccount* without = Login({{"update-buddy-on-message", false}}, "491700000001@s.whatsapp.net");
  Dispatch(Record(without, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Name("Alice").Text("hello"));
  EXPECT_EQ(purple_find_buddy(without, kPeer), nullptr);
}

struct SystemCase {
  const char* name;
  bool bridge_compatibility;
  int expected_flags;
  int absent_flags;
};

class HostSystemMessageTest : public ConversationTest, public ::testing::WithParamInterface<SystemCase> {};

// The text is the same in both cases and only the flags move. Both masks are needed: the first
// proves that the wanted flags are there, the second that bridge compatibility really drops SYSTEM
// and NO_LOG and does not just add to them.
TEST_P(HostSystemMessageTest, IsNotLoggedUnlessBridgesMustRelayIt) {
  const SystemCase& c = GetParam();
  PurpleAccount* account = Login({{"bridge-compatibility", c.bridge_compatibility}});
  Dispatch(Record(account, LARK_MESSAGE_SYSTEM).Remote(kPeer).Text("Message could not be sent."));
  ASSERT_EQ(host_->WritesTo(kPeer).size(), 1u);
  ConversationWrite write = host_->WritesTo(kPeer)[0];
  EXPECT_EQ(write.message, "Message could not be sent.");
  EXPECT_EQ(write.flags & c.expected_flags, c.expected_flags);
  EXPECT_EQ(write.flags & c.absent_flags, 0);
  // A notice about the conversation does not make its address a buddy (a mistyped one would stay in the list).
  EXPECT_EQ(purple_find_buddy(account, kPeer), nullptr);
}

// With the setting on, the notice looks like an ordinary received message: RECV is set, SYSTEM and
// NO_LOG are gone. With it off, all three are set.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostSystemMessageTest,
    ::testing::Values(
        SystemCase{"Plain", false, PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG | PURPLE_MESSAGE_RECV, 0},
        SystemCase{"BridgeCompatibility", true, PURPLE_MESSAGE_RECV, PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG}),
    [](const auto& info) { return std::string(info.param.name); });

// In the fields before push_name null means "not set up", and in the expected ones that libpurple
// must return null, which EXPECT_STREQ tells apart from an empty string. With existing false,
// user_alias and stored_server_alias are not used.
struct NameCase {
  const char* name;
  bool existing;
  const char* user_alias;           // local alias of an existing buddy
  const char* stored_server_alias;  // "server_alias" setting of an existing buddy
  const char* store_name;           // a further name the contact store holds, or null
  const char* push_name;
  const char* shown_alias;           // purple_buddy_get_alias afterwards
  const char* local_alias;           // purple_buddy_get_local_buddy_alias afterwards
  const char* host_server_alias;     // purple_buddy_get_server_alias afterwards
  const char* server_alias_setting;  // "server_alias" afterwards
};

class HostNameRecordTest : public ConversationTest, public ::testing::WithParamInterface<NameCase> {};

// The alias shown is the local one if there is one, then the server alias, then the address. A
// local "Alice Example" equal to the stored server alias counts as given by the plugin, so a push
// name "Alice Pleasance" clears it and shows. A local "Mum" matches no known name, so it stays on
// show while the server alias beneath it becomes "Alice".
TEST_P(HostNameRecordTest, KeepsTheBuddysNamesInStep) {
  const NameCase& c = GetParam();
  PurpleAccount* account = Login();
  // Makes the contact store own up to one more name of the contact. That is how an alias from an
  // address book is recognised as not the user's when no "server_alias" was stored.
  if (c.store_name != nullptr) Recorder().SetAnswer("contact_has_name", SessionAnswer::Texts({c.store_name}));
  if (c.existing) {
    PurpleBuddy* buddy = AddBuddy(account, kPeer, c.user_alias);
    if (c.stored_server_alias != nullptr) {
      // Writes only the saved setting and leaves the host's server alias alone, which is the state
      // after a buddy list was read from disk.
      purple_blist_node_set_string(PURPLE_BLIST_NODE(buddy), "server_alias", c.stored_server_alias);
    }
  }
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name(c.push_name));
  // Looked up only after the dispatch, because in the cases without an existing buddy the record
  // itself creates it.
  PurpleBuddy* buddy = purple_find_buddy(account, kPeer);
  ASSERT_NE(buddy, nullptr);
  EXPECT_STREQ(purple_buddy_get_alias(buddy), c.shown_alias);
  EXPECT_STREQ(purple_buddy_get_local_buddy_alias(buddy), c.local_alias);
  EXPECT_STREQ(purple_buddy_get_server_alias(buddy), c.host_server_alias);
  EXPECT_STREQ(purple_blist_node_get_string(PURPLE_BLIST_NODE(buddy), "server_alias"), c.server_alias_setting);
}

// The plugin names buddies by their server alias only, so a name from the phone always shows; a local alias is the
// user's unless it is one the plugin gave (older buddy lists) or one of the contact's names.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostNameRecordTest,
    ::testing::Values(
        NameCase{"NewBuddyTakesTheNameAsServerAlias", false, nullptr, nullptr, nullptr, "Alice", "Alice", nullptr,
                 "Alice", "Alice"},
        NameCase{"NewBuddyWithoutName", false, nullptr, nullptr, nullptr, "", kPeer, nullptr, nullptr, nullptr},
        NameCase{"ALocalAliasEqualToTheNameGivesWay", true, "Alice", nullptr, nullptr, "Alice", "Alice", nullptr,
                 "Alice", "Alice"},
        NameCase{"TheLastPushNameComesBackAfterARestart", true, "Mum", "Alice", nullptr, "Alice", "Mum", "Mum",
                 "Alice", "Alice"},
        NameCase{"NewPushNameOfUnaliasedBuddy", true, nullptr, nullptr, nullptr, "Alice", "Alice", nullptr, "Alice",
                 "Alice"},
        NameCase{"NewPushNameKeepsTheUserAlias", true, "Mum", nullptr, nullptr, "Alice", "Mum", "Mum", "Alice",
                 "Alice"},
        NameCase{"TheNameThePluginGaveGivesWayToARename", true, "Alice Example", "Alice Example", nullptr,
                 "Alice Pleasance", "Alice Pleasance", nullptr, "Alice Pleasance", "Alice Pleasance"},
        NameCase{"AnOldListsAddressBookNameIsHealed", true, "Alice Example", nullptr, "Alice Example",
                 "Alice Pleasance", "Alice Pleasance", nullptr, "Alice Pleasance", "Alice Pleasance"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message carries the sender's push name; the buddy keeps the better name the contact store holds for it.
TEST_F(ConversationTest, TheContactStoresBestNameWinsOverAMessagesPushName) {
  PurpleAccount* account = Login();
  // The two names differ on purpose: the message says "Alice Example" and the store "Alice
  // Liddell", so the alias shows which source won.
  Recorder().SetAnswer("get_display_name", SessionAnswer::Text("Alice Liddell"));
  Dispatch(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Name("Alice Example").Text("hello"));
  PurpleBuddy* buddy = purple_find_buddy(account, kPeer);
  ASSERT_NE(buddy, nullptr);
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Alice Liddell");
  EXPECT_EQ(host_->WritesTo(kPeer).size(), 1u);  // no "is now known as" back and forth
}

// Saves the buddy list, drops the account's buddies and reads the file again, as a restart of the host would.
void ReloadBuddyList(PurpleHost& host, PurpleAccount* account, const std::string& saved_text) {
  const std::string file = std::string(purple_user_dir()) + "/blist.xml";
  purple_blist_schedule_save();
  // The save runs later from a timer, so the main loop is pumped until the file holds saved_text.
  // The text must be one that no earlier save contained, or an old file would end the wait too
  // soon, and it must have no characters that XML escapes. ASSERT_TRUE returns on failure, which
  // is why this helper is void.
  ASSERT_TRUE(host.PumpUntil(
      [&] {
        gchar* contents = nullptr;
        // The file may not exist yet; contents then stays null, there is nothing to free, and the
        // next round tries again.
        if (!g_file_get_contents(file.c_str(), &contents, nullptr, nullptr)) return false;
        const bool saved = strstr(contents, saved_text.c_str()) != nullptr;
        g_free(contents);
        return saved;
      },
      std::chrono::seconds(15)));
  // A null name asks for all buddies of the account. The returned list is separate from the buddy
  // list, so buddies can be removed while walking it, and only the list itself is freed here.
  GSList* buddies = purple_find_buddies(account, nullptr);
  for (GSList* it = buddies; it != nullptr; it = it->next) purple_blist_remove_buddy(static_cast<PurpleBuddy*>(it->data));
  g_slist_free(buddies);
  // Must follow the removals without pumping the loop in between. A save that the removals
  // scheduled could otherwise write the emptied list over the file before it is read.
  purple_blist_load();
}

// Covers the chain that the single name cases cannot: a rename, a save, a reload and another
// rename on one buddy.
TEST_F(ConversationTest, ABuddysNameFollowsThePhoneAcrossARestart) {
  PurpleAccount* account = Login();
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name("Alice Example"));
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name("Alice Pleasance"));
  PurpleBuddy* buddy = purple_find_buddy(account, kPeer);
  ASSERT_NE(buddy, nullptr);
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Alice Pleasance");

  // Waits for the second name. "Alice Example" might already be in a file saved before the rename.
  ReloadBuddyList(*host_, account, "Alice Pleasance");
  // The reload destroyed the old buddy object, so the earlier pointer must not be used again.
  buddy = purple_find_buddy(account, kPeer);
  ASSERT_NE(buddy, nullptr);
  // The name must not come back from the file as a local alias. It would then look like the user's
  // own choice and could hide later names from the phone.
  EXPECT_EQ(purple_buddy_get_local_buddy_alias(buddy), nullptr);
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name("Alice Pleasance"));
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Alice Pleasance");

  // The user's own alias stays through the next rename.
  purple_blist_alias_buddy(buddy, "Mum");
  // The local "Mum" hides the new name but does not stop it: the server alias still moves to
  // "Alice Liddell", ready to show if the user clears the alias.
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name("Alice Liddell"));
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Mum");
  EXPECT_STREQ(purple_buddy_get_server_alias(buddy), "Alice Liddell");
}

// Hosts label the user's own lines by the connection's display name: the own push name once it is known.
TEST_F(ConversationTest, TheOwnPushNameBecomesTheConnectionsDisplayName) {
  PurpleAccount* account = Login({{"request-contacts-after-login", false}});
  PurpleConnection* gc = Connection(account);
  // A connected record without a name must leave the display name null and not set it to an empty
  // string. Only the second record, which has the name, fills it.
  Dispatch(Record(account, LARK_MESSAGE_CONNECTED));
  EXPECT_EQ(purple_connection_get_display_name(gc), nullptr);
  Dispatch(Record(account, LARK_MESSAGE_CONNECTED).Name("Sim User"));
  EXPECT_STREQ(purple_connection_get_display_name(gc), "Sim User");
}

// Exactly one subscription is expected for the buddy that the name record creates, addressed to
// the new buddy itself.
TEST_F(ConversationTest, NewBuddyIsSubscribedToPresence) {
  PurpleAccount* account = Login();
  Dispatch(Record(account, LARK_MESSAGE_NAME).Remote(kPeer).Name("Alice"));
  ASSERT_EQ(Recorder().Calls("subscribe_presence").size(), 1u);
  EXPECT_THAT(Recorder().Calls("subscribe_presence")[0].texts[0], Optional(std::string(kPeer)));
}

// The record's subtype carries available as 1 or 0. The status is the id of the libpurple status
// that must be active afterwards.
struct PresenceCase {
  const char* name;
  int8_t available;
  bool fake_online;
  const char* status;
};

class HostPresenceTest : public ConversationTest, public ::testing::WithParamInterface<PresenceCase> {};

// The buddy exists before the record arrives, since both the status and "last_seen" are kept on
// it. The time is stored as an int setting of the buddy list node.
TEST_P(HostPresenceTest, SetsTheStatusAndLastSeen) {
  const PresenceCase& c = GetParam();
  PurpleAccount* account = Login({{"fake-online", c.fake_online}});
  PurpleBuddy* buddy = AddBuddy(account, kPeer);
  Dispatch(Record(account, LARK_MESSAGE_PRESENCE).Remote(kPeer).Subtype(c.available).Timestamp(1700000000));
  EXPECT_TRUE(purple_presence_is_status_active(purple_buddy_get_presence(buddy), c.status));
  EXPECT_EQ(purple_blist_node_get_int(PURPLE_BLIST_NODE(buddy), "last_seen"), 1700000000);
}

// The two cases with subtype 0 differ only in "fake-online": on, the buddy stays visible as
// "unavailable"; off, it goes "offline".
INSTANTIATE_TEST_SUITE_P(Cases, HostPresenceTest,
                         ::testing::Values(PresenceCase{"Available", 1, true, "available"},
                                           PresenceCase{"UnavailableShownAsAway", 0, true, "unavailable"},
                                           PresenceCase{"UnavailableShownOffline", 0, false, "offline"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The record has no timestamp, so the time of arrival is stored instead. Reading the clock before
// and after the dispatch brackets the value without depending on how long the dispatch takes.
TEST_F(ConversationTest, PresenceWithoutLastSeenRecordsWhenItArrived) {
  PurpleAccount* account = Login();
  PurpleBuddy* buddy = AddBuddy(account, kPeer);
  time_t before = time(nullptr);
  Dispatch(Record(account, LARK_MESSAGE_PRESENCE).Remote(kPeer).Subtype(1));
  int last_seen = purple_blist_node_get_int(PURPLE_BLIST_NODE(buddy), "last_seen");
  EXPECT_GE(last_seen, before);
  EXPECT_LE(last_seen, time(nullptr));
}

TEST_F(ConversationTest, AddedBuddyIsAssumedAwayAndSubscribed) {
  PurpleAccount* account = Login();
  PurpleBuddy* buddy = AddBuddy(account, kPeer);
  // AddBuddy only puts the buddy into the list; this call is the one the host makes for a buddy
  // the user adds, and it accounts for the single subscription below.
  host_->protocol()->add_buddy(Connection(account), buddy, purple_buddy_get_group(buddy));
  PurplePresence* presence = purple_buddy_get_presence(buddy);
  EXPECT_TRUE(purple_presence_is_status_active(presence, "unavailable"));
  // "mobile" is active together with "unavailable", so it has to be a status that does not exclude
  // the others.
  EXPECT_TRUE(purple_presence_is_status_active(presence, "mobile"));
  ASSERT_EQ(Recorder().Calls("subscribe_presence").size(), 1u);

  // Collects GLib's messages from here on. The null buddy is refused by a precondition check,
  // whose message quotes the condition, and the call returns without a crash.
  GLibWarnings warnings;
  host_->protocol()->add_buddy(Connection(account), nullptr, nullptr);
  EXPECT_TRUE(warnings.Has("buddy != NULL"));
}

// Asks the plugin for the full tooltip and returns label and value pairs in their order. The
// strings are copied because the info object owns them and is destroyed before the return. A null
// value becomes "", as a std::string cannot be made from null.
std::vector<std::pair<std::string, std::string>> Tooltip(PurpleHost* host, PurpleBuddy* buddy) {
  PurpleNotifyUserInfo* info = purple_notify_user_info_new();
  host->protocol()->tooltip_text(buddy, info, TRUE);
  std::vector<std::pair<std::string, std::string>> entries;
  for (GList* it = purple_notify_user_info_get_entries(info); it != nullptr; it = it->next) {
    auto* entry = static_cast<PurpleNotifyUserInfoEntry*>(it->data);
    const char* value = purple_notify_user_info_entry_get_value(entry);
    entries.emplace_back(purple_notify_user_info_entry_get_label(entry), value != nullptr ? value : "");
  }
  purple_notify_user_info_destroy(info);
  return entries;
}

TEST_F(ConversationTest, TooltipShowsWhatIsKnownWithNetworkTextsEscaped) {
  PurpleAccount* account = Login();
  PurpleBuddy* buddy = AddBuddy(account, kPeer);
  // With none of the settings present there must be no entries at all, not entries with empty
  // values.
  EXPECT_TRUE(Tooltip(host_, buddy).empty());
  PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
  purple_blist_node_set_int(node, "last_seen", 1700000000);
  purple_blist_node_set_string(node, "picture_id", "1700000002");
  purple_blist_node_set_string(node, "picture_date", "2023-11-14");
  purple_blist_node_set_string(node, "server_alias", "<i>Alice</i> & co");
  // ElementsAre fixes the order as well as the texts. 1700000000 is 22:13:20 on that day in UTC,
  // so the expected text needs the tests to run in that time zone. The push name comes from the
  // network and is escaped, so its <i> shows as text and is not taken as markup.
  EXPECT_THAT(Tooltip(host_, buddy),
              ElementsAre(Pair("Last seen", "Tue Nov 14 22:13:20 2023"), Pair("Picture ID", "1700000002"),
                          Pair("Picture date", "2023-11-14"), Pair("Pushname", "&lt;i&gt;Alice&lt;/i&gt; &amp; co")));
}

// The record's fields land in different places: the blob becomes the icon, the id is kept as
// "picture_id" and the text as "picture_date".
TEST_F(ConversationTest, ProfilePictureBecomesTheIconAndIsRemembered) {
  PurpleAccount* account = Login();
  PurpleBuddy* buddy = AddBuddy(account, kPeer, "Alice");
  // Holds a zero byte before the last one, so a copy that treated the picture as a string would
  // come out short and fail the comparison.
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 'J', 'F', 'I', 'F', 0, 1};
  Dispatch(Record(account, LARK_MESSAGE_PROFILE_PICTURE).Remote(kPeer).Id("1700000002").Text("1700000003").Blob(jpeg));
  PurpleBuddyIcon* icon = purple_buddy_icons_find(account, kPeer);
  ASSERT_NE(icon, nullptr);
  size_t size = 0;
  // The bytes belong to the icon, so they are compared before the reference from
  // purple_buddy_icons_find is dropped.
  auto* data = static_cast<const uint8_t*>(purple_buddy_icon_get_data(icon, &size));
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), jpeg);
  purple_buddy_icon_unref(icon);
  PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
  EXPECT_STREQ(purple_blist_node_get_string(node, "picture_id"), "1700000002");
  EXPECT_STREQ(purple_blist_node_get_string(node, "picture_date"), "1700000003");
}

// A found icon comes with a reference for the caller, which is given back at once so that asking
// does not keep the icon alive.
bool HasIcon(PurpleAccount* account, const char* who) {
  PurpleBuddyIcon* icon = purple_buddy_icons_find(account, who);
  if (icon == nullptr) return false;
  purple_buddy_icon_unref(icon);
  return true;
}

TEST_F(ConversationTest, PictureWithoutBytesRemovesTheIcon) {
  PurpleAccount* account = Login();
  AddBuddy(account, kPeer);
  // Sets an icon first and asserts it; otherwise the missing icon at the end would prove nothing
  // about the removal.
  Dispatch(Record(account, LARK_MESSAGE_PROFILE_PICTURE).Remote(kPeer).Id("1").Blob({0xff, 0xd8}));
  ASSERT_TRUE(HasIcon(account, kPeer));
  Dispatch(Record(account, LARK_MESSAGE_PROFILE_PICTURE).Remote(kPeer).Id("2").Blob({}));
  EXPECT_FALSE(HasIcon(account, kPeer));
  // A stranger's picture has no buddy to show it on.
  Dispatch(Record(account, LARK_MESSAGE_PROFILE_PICTURE).Remote("491700000002@s.whatsapp.net").Id("3").Blob({1}));
  EXPECT_EQ(purple_find_buddy(account, "491700000002@s.whatsapp.net"), nullptr);
}

// The template uses each placeholder once, with separators between most of them, so the file name
// shows what each one became. $remote is the folder kPeer, $title the alias "Alice", $direction
// "received" and $filename "profile". The id "../17" becomes ".._17", because its slash is
// replaced and so cannot start a new folder.
TEST_F(ConversationTest, ProfilePictureIsAlsoWrittenWhereTheTemplateSays) {
  PurpleAccount* account =
      Login({{"attachment-path-template",
              std::string("$purple/pictures/$remote/$title-$direction-$filename-$messageid$sender$extension")}});
  AddBuddy(account, kPeer, "Alice");
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
  // A picture id from the network cannot climb out of the folder.
  Dispatch(Record(account, LARK_MESSAGE_PROFILE_PICTURE).Remote(kPeer).Id("../17").Text("1").Blob(jpeg));
  std::filesystem::path folder = std::filesystem::path(purple_user_dir()) / "pictures";
  // The sender is the conversation itself, so "$sender" stays empty.
  std::filesystem::path file = folder / kPeer / "Alice-received-profile-.._17.jpg";
  std::ifstream in(file, std::ios::binary);
  // Stops here with the expected path in the report, as comparing the bytes of a file that did not
  // open would say less.
  ASSERT_TRUE(in.good()) << file;
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), jpeg);
  // Writing the file comes on top of the icon and does not replace it.
  EXPECT_TRUE(HasIcon(account, kPeer));
  // Removes the written file, so that another run in the same user folder has to write it again.
  std::filesystem::remove_all(folder);
}

// The counts are the values of "unseen-count" in the order the host would set them, each followed
// by an update. mark_read_calls is how often the conversation must be reported as read over the
// whole sequence.
struct UnseenCase {
  const char* name;
  std::vector<int> counts;
  size_t mark_read_calls;
};

class HostReadReceiptHookTest : public ConversationTest, public ::testing::WithParamInterface<UnseenCase> {};

// What matters is the step from some unseen messages to none, so the hook has to remember the
// previous count of the conversation between updates.
TEST_P(HostReadReceiptHookTest, MarksReadWhenTheUserHasJustSeenTheConversation) {
  const UnseenCase& c = GetParam();
  PurpleAccount* account = Login();
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, kPeer);
  for (int count : c.counts) {
    // Stored before the update is signalled, because the update does not carry the count and the
    // hook can only read it from the conversation.
    purple_conversation_set_data(conv, "unseen-count", GINT_TO_POINTER(count));
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_UNSEEN);
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_TITLE);  // other kinds of update are ignored
  }
  auto calls = Recorder().Calls("mark_read_conversation");
  EXPECT_EQ(calls.size(), c.mark_read_calls);
  for (const SessionCall& call : calls) {
    EXPECT_EQ(call.account, account);
    EXPECT_THAT(call.texts[0], Optional(std::string(kPeer)));
  }
  purple_conversation_destroy(conv);
}

// Each fall from above zero to 0 counts once: {1, 0, 3, 0} falls twice and gives 2 calls. In {2,
// 0, 0} the last 0 follows a 0 and adds nothing, {0, 0} has no fall, and {2, 1} gets lower but
// still leaves a message unseen.
INSTANTIATE_TEST_SUITE_P(Cases, HostReadReceiptHookTest,
                         ::testing::Values(UnseenCase{"SeenAfterTwoUnseen", {2, 0}, 1},
                                           UnseenCase{"SeenOnlyOnce", {2, 0, 0}, 1},
                                           UnseenCase{"NothingWasUnseen", {0, 0}, 0},
                                           UnseenCase{"StillUnseen", {2, 1}, 0},
                                           UnseenCase{"SeenTwice", {1, 0, 3, 0}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversationTest, ChatBuddyAliasComesFromTheSession) {
  PurpleAccount* account = Login();
  Recorder().SetAnswer("get_display_name", SessionAnswer::Text("Alice"));
  // The test joins no chat, so the id 7 plays no part and the name is found by the participant's
  // address alone. The returned string belongs to the caller, which frees it.
  char* alias = host_->protocol()->get_cb_alias(Connection(account), 7, kPeer);
  ASSERT_NE(alias, nullptr);
  EXPECT_STREQ(alias, "Alice");
  g_free(alias);
  ASSERT_EQ(Recorder().Calls("get_display_name").size(), 1u);
  EXPECT_THAT(Recorder().Calls("get_display_name")[0].texts[0], Optional(std::string(kPeer)));
}

}  // namespace
}  // namespace kestrel::testing
