// A new account's release path against the simulated phone, which syncs app state: the key share after linking, the
// own push name from the settings, the address book in the buddy list (at login, on request and when the phone
// changes it), the names of chat participants, and a key the phone shares only when asked.
#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kBob[] = "15550003333@s.whatsapp.net";
constexpr char kCarol[] = "15550004444@s.whatsapp.net";
constexpr char kDave[] = "15550005555@s.whatsapp.net";
constexpr char kErin[] = "15550006666@s.whatsapp.net";

class SessionContactsTest : public SimHostTest {
 protected:
  void TearDown() override {
    // Every query and key request the client sent was as the service wants it.
    if (synced_) {
      EXPECT_EQ(Sim("sync-violations"), "");
    }
    SimHostTest::TearDown();
  }
  // The buddy's name as the buddy list shows it (its alias, else the server's), "-" without a name, "none" without
  // the buddy.
  static std::string Shown(PurpleAccount* account, const char* who) {
    PurpleBuddy* buddy = purple_find_buddy(account, who);
    if (buddy == nullptr) return "none";
    const char* alias = purple_buddy_get_alias_only(buddy);
    return alias != nullptr ? alias : "-";
  }
  static std::string ServerAlias(PurpleAccount* account, const char* who) {
    PurpleBuddy* buddy = purple_find_buddy(account, who);
    const char* alias = buddy != nullptr ? purple_buddy_get_server_alias(buddy) : nullptr;
    return alias != nullptr ? alias : "";
  }
  // A new account linked through the phone, which syncs; connected once it knows its name.
  PurpleAccount* LinkSynced() {
    EnableSync();
    synced_ = true;
    PurpleAccount* account = NewAccount();
    Link(account);
    EXPECT_TRUE(WaitForConnected(account)) << (DisconnectOf(account) ? DisconnectOf(account)->text : "not connected");
    return account;
  }
  void SeedName(const char* who, const std::string& kind, const std::string& name) {
    ASSERT_TRUE(Sim("contact " + database_file() + " " + kLinkedDevice + " " + who + " " + kind + " " + name))
        << sim_error_;
  }
  std::optional<std::string> DisplayName(PurpleAccount* account, const char* who) {
    PurpleConnection* gc = purple_account_get_connection(account);
    char* name = PURPLE_PLUGIN_PROTOCOL_INFO(host_->plugin())->get_cb_alias(gc, 0, who);
    if (name == nullptr) return std::nullopt;
    std::string copy(name);
    g_free(name);
    return copy;
  }
  bool synced_ = false;
};

TEST_F(SessionContactsTest, NewAccountLearnsItsNameFromTheSettingsSyncAndConnectsWithItsAddressBook) {
  PurpleAccount* account = LinkSynced();
  ASSERT_TRUE(purple_account_is_connected(account));
  auto device = Device(kLinkedDevice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->push_name, "Sim User");
  // The phone shared its key once, unasked.
  EXPECT_EQ(Sim("shared " + std::string(kLinkedDevice)), "main");
  EXPECT_EQ(Sim("key-requests"), "");
  // The final contact record completes the connection, so the names are there by now.
  EXPECT_EQ(Shown(account, kAlice), "Alice Liddell");
  EXPECT_EQ(Shown(account, kCarol), "Carol");
  EXPECT_EQ(Shown(account, kDave), "-");
  EXPECT_TRUE(host_->HasDebugLine("Contact: 15550002222@s.whatsapp.net"));
}

// The phone's side answers only the messages to the own devices: a newly linked account's message to a contact
// reaches the contact, who answers it.
TEST_F(SessionContactsTest, ANewlyLinkedAccountHoldsAConversationWithAContact) {
  PurpleAccount* account = LinkSynced();
  ASSERT_TRUE(purple_account_is_connected(account));
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, kAlice);
  purple_conv_im_send(PURPLE_CONV_IM(conv), "Hello Alice");
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& w : host_->WritesTo(kAlice)) {
      if (w.message == "echo: Hello Alice") return true;
    }
    return false;
  }));
}

// Names the store learned besides the address book: a push name of someone not in it, a business name of a contact
// saved without a name. They show at the next login and on "Flush Contacts".
TEST_F(SessionContactsTest, ContactsFillTheBuddyListUnderTheirBestNamesAtLoginAndOnRequest) {
  PurpleAccount* account = LinkSynced();
  Disconnect(account);
  SeedName(kBob, "push", "Bob Example");
  SeedName(kDave, "business", "Dave's Bikes");
  ConnectLinked(account);
  EXPECT_EQ(Shown(account, kBob), "Bob Example");
  EXPECT_EQ(Shown(account, kDave), "Dave's Bikes");
  EXPECT_EQ(Shown(account, kAlice), "Alice Liddell");

  // A full refresh asks the server for a snapshot again and sends every contact once more, a new one among them; a
  // first name still wins over a push name.
  SeedName(kErin, "push", "Erin Example");
  SeedName(kCarol, "push", "Caroline P.");
  ASSERT_TRUE(RunAction(account, "Flush Contacts"));
  EXPECT_TRUE(PumpUntil([&] { return Shown(account, kErin) == "Erin Example"; })) << Shown(account, kErin);
  EXPECT_TRUE(host_->HasDebugLine("Full sync of app state critical_unblock_low completed"));
  EXPECT_EQ(Shown(account, kCarol), "Carol");
}

TEST_F(SessionContactsTest, ParticipantsGetTheirNamesFromTheStore) {
  PurpleAccount* account = LinkSynced();
  EXPECT_EQ(DisplayName(account, kAlice), "Alice Liddell");
  EXPECT_FALSE(DisplayName(account, kDave));
  // No address: no name, and a warning.
  EXPECT_FALSE(DisplayName(account, "@s.whatsapp.net"));
  EXPECT_TRUE(PumpUntil([&] { return host_->HasDebugLine("Unable to parse JID for getting display name: "); }));
}

// Without a readable contact table the contact task sends no final record, so it does not complete the connection.
TEST_F(SessionContactsTest, StoreThatCannotBeReadSendsNoFinalRecord) {
  PurpleAccount* account = NewAccount();
  SeedLinkedDevice(account);
  ASSERT_TRUE(Sim("drop-contacts " + database_file())) << sim_error_;
  Connect(account);
  ASSERT_TRUE(PumpUntil([&] { return host_->HasDebugLine("Could not get contacts from store: "); }));
  ASSERT_TRUE(host_->Drain());
  EXPECT_FALSE(purple_account_is_connected(account));
  EXPECT_FALSE(DisconnectOf(account));
}

// The phone renames a contact: the "server_sync" notification brings the change, and the buddy gets the new name
// from the server (a local alias stays the user's).
TEST_F(SessionContactsTest, PhoneSideRenameReachesTheBuddyList) {
  PurpleAccount* account = LinkSynced();
  ASSERT_EQ(Sim("phone rename 15550004444 Carol Danvers"), "phone: rename 15550004444 synced");
  EXPECT_TRUE(PumpUntil([&] { return ServerAlias(account, kCarol) == "Carol Danvers"; }))
      << ServerAlias(account, kCarol);
  // Chat settings changed on the phone reach the store the same way.
  ASSERT_EQ(Sim("phone mute 15550002222 on"), "phone: mute 15550002222 synced");
  EXPECT_TRUE(PumpUntil([&] { return host_->HasDebugLine("Synced app state regular_high from version 1 to 2"); }));
}

// A change encrypted with a key the companion has not got: it asks the phone for it, the phone shares it, and the
// change arrives after all.
TEST_F(SessionContactsTest, MissingKeyIsRequestedAndThenShared) {
  PurpleAccount* account = LinkSynced();
  ASSERT_TRUE(Sim("phone withhold-key"));
  ASSERT_EQ(Sim("phone rename 15550002222 Alice Pleasance"), "phone: rename 15550002222 synced");
  ASSERT_TRUE(PumpUntil([&] { return !Sim("key-requests").value_or("").empty(); })) << "no key request";
  EXPECT_EQ(Sim("key-requests"), "00000011");
  EXPECT_TRUE(PumpUntil([&] { return ServerAlias(account, kAlice) == "Alice Pleasance"; }))
      << ServerAlias(account, kAlice);
  EXPECT_EQ(Sim("shared " + std::string(kLinkedDevice)), "main;late-1");
}

// The first sync after linking fails (the phone's media host is not trusted yet, so no snapshot downloads): the
// connection completes once the sync gives up, and the next login makes up for what the first one never got.
TEST_F(SessionContactsTest, AFirstSyncThatFailsIsMadeUpForAtTheNextLogin) {
  const std::string ca_file = database_file() + ".ca.pem";
  ASSERT_TRUE(Sim("sync " + ca_file)) << sim_error_;
  synced_ = true;
  PurpleAccount* account = NewAccount();
  Link(account);
  EXPECT_TRUE(PumpUntil([&] { return purple_account_is_connected(account); }, std::chrono::seconds(40)))
      << (DisconnectOf(account) ? DisconnectOf(account)->text : "not connected");
  EXPECT_TRUE(host_->HasDebugLine("Giving up the initial app state sync of"));
  ASSERT_TRUE(Device(kLinkedDevice));
  EXPECT_EQ(Device(kLinkedDevice)->push_name, "");

  Disconnect(account);
  setenv("KESTREL_TEST_CA_FILE", ca_file.c_str(), 1);
  ConnectLinked(account);
  EXPECT_TRUE(PumpUntil([&] { return Device(kLinkedDevice)->push_name == "Sim User"; }));
  EXPECT_TRUE(PumpUntil([&] { return Shown(account, kAlice) == "Alice Liddell"; })) << Shown(account, kAlice);
}

}  // namespace
}  // namespace kestrel::testing
