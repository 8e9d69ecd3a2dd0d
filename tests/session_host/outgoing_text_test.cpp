// What the user types becomes the content the contact decrypts: replies quoting cached messages, poll votes,
// reactions, edits and deletions, texts with an expiration, and the host's HTML turned into plain text; and the
// refusals shown instead of a send.
#include <string>
#include <vector>

#include "conversation_fixture.h"

namespace kestrel::testing {
namespace {

constexpr char kNotCached[] = "Unable to prepare reply: Quoted message not found in cache.";

class OutgoingTextTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    if (HasFatalFailure()) return;
    // Incoming lines end in their message id, which the commands name.
    Start({{"display-message-id", true}}, CachedMessages());
  }

  // The message cache file the account starts with; none by default.
  virtual std::string CachedMessages() const { return ""; }

  // A contact's text, once the client can read it (its prekeys are uploaded); returns its id as shown.
  std::string Write(const std::string& name, const char* conversation, const std::string& text,
                    const char* command = "write") {
    std::string answer;
    PumpUntil([&] {
      answer = Phone(std::string(command) + " " + name + " " + text);
      return answer.find("wrote") != std::string::npos;
    });
    EXPECT_NE(answer.find("wrote"), std::string::npos) << answer;
    return IdOf(conversation, text);
  }

  // The id at the end of the line that shows text (sent with the echo setting "on-success", or received).
  std::string IdOf(const char* conversation, const std::string& text) {
    const std::string open = text + " <span lang=\"id\">";
    std::string id;
    PumpUntil([&] {
      for (const auto& w : host_->WritesTo(conversation)) {
        if (w.message.rfind(open, 0) == 0) id = w.message.substr(open.size(), w.message.find("</span>") - open.size());
      }
      return !id.empty();
    });
    EXPECT_FALSE(id.empty()) << "no line for " << text << Shown(conversation);
    return id;
  }

  // What Alice got last, once it is the given text form.
  bool AliceGot(const std::string& text_form) { return WaitForPhone("received alice", "received " + text_form); }

  // Every line of the conversation, for a failure's message.
  std::string Shown(const char* conversation) const {
    std::string out;
    for (const auto& w : host_->WritesTo(conversation)) out += "\n  [" + w.who + "] " + w.message;
    return out;
  }

  bool SystemLine(const char* conversation, const std::string& text) {
    if (!WaitForLine(conversation, text)) return false;
    return (Lines(conversation, text).back().flags & PURPLE_MESSAGE_SYSTEM) != 0;
  }
};

TEST_F(OutgoingTextTest, RepliesQuoteTheCachedMessageTheContactSees) {
  const std::string first = Write("alice", kAlice, "Lunch at noon?");
  const std::string second = Write("alice", kAlice, "Or dinner at noon?");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  // By substring: the newest message of the chat that contains it.
  Type(kAlice, "?r noon Sounds good");
  ASSERT_TRUE(AliceGot("extendedTextMessage { text: \"Sounds good\" contextInfo { stanzaID: \"" + second +
                       "\" participant: \"15550002222@s.whatsapp.net\" quotedMessage { conversation: \"Or dinner at "
                       "noon?\" } } }"))
      << Phone("received alice");
  EXPECT_EQ(Phone("fields alice"), "fields 6 6.1 6.17 6.17.1 6.17.2 6.17.3 6.17.3.1");
  // Incoming lines end in their id here.
  EXPECT_TRUE(WaitForLineWith(kAlice, "echo: Sounds good <span")) << Shown(kAlice);

  // By id, also when a newer message matches too.
  Type(kAlice, "?reply " + first + " Yes, at  noon");
  ASSERT_TRUE(AliceGot("extendedTextMessage { text: \"Yes, at  noon\" contextInfo { stanzaID: \"" + first +
                       "\" participant: \"15550002222@s.whatsapp.net\" quotedMessage { conversation: \"Lunch at "
                       "noon?\" } } }"))
      << Phone("received alice");

  // Two pieces are no reply: the text goes as typed.
  Type(kAlice, "?r noon");
  EXPECT_TRUE(AliceGot("conversation: \"?r noon\""));

  const std::string delivered = Phone("received alice");
  Type(kAlice, "?reply NOSUCHID hello there");
  EXPECT_TRUE(SystemLine(kAlice, kNotCached));
  EXPECT_TRUE(host_->Drain());
  EXPECT_EQ(Lines(kAlice, "?reply NOSUCHID hello there").size(), 0u);
  EXPECT_EQ(Phone("received alice"), delivered);
}

TEST_F(OutgoingTextTest, AnExpiringReplyCarriesTheExpiration) {
  const std::string id = Write("alice", kAlice, "Secret plans");
  // Alice's message brought the changed setting into the session's snapshot.
  purple_account_set_int(account_, "message-expiration", 7);
  Write("alice", kAlice, "and one more");
  Type(kAlice, "plain but fleeting");
  ASSERT_TRUE(AliceGot("extendedTextMessage { text: \"plain but fleeting\" contextInfo { expiration: 604800 } }"))
      << Phone("received alice");
  EXPECT_EQ(Phone("fields alice"), "fields 6 6.1 6.17 6.17.25");
  Type(kAlice, "?reply " + id + " noted");
  ASSERT_TRUE(AliceGot("extendedTextMessage { text: \"noted\" contextInfo { stanzaID: \"" + id +
                       "\" participant: \"15550002222@s.whatsapp.net\" quotedMessage { conversation: \"Secret plans\" "
                       "} expiration: 604800 } }"))
      << Phone("received alice");
}

TEST_F(OutgoingTextTest, VotesReachThePollsAuthorDecryptable) {
  std::string answer;
  PumpUntil([&] {
    answer = Phone("poll alice Lunch? | Pizza | Sushi | Salad");
    return answer.find("wrote poll ") != std::string::npos;
  });
  ASSERT_NE(answer.find("wrote poll "), std::string::npos) << answer;
  const std::string poll = answer.substr(answer.find("wrote poll ") + 11);
  ASSERT_TRUE(WaitForLineWith(kAlice, "Lunch?"));

  struct Case {
    std::string typed;
    std::string line;  // the system line in the conversation
    std::string vote;  // what Alice decrypts; empty when nothing is sent
  };
  const std::vector<Case> cases = {
      {"?vote " + poll + " 1,3", "Voted in poll „Lunch?“ for „Pizza“, „Salad“.", "Pizza;Salad"},
      // By the poll's name, options repeated and split at blanks and commas.
      {"?vote Lunch 2, 2", "Voted in poll „Lunch?“ for „Sushi“.", "Sushi"},
      {"?vote " + poll, "Removed your vote in poll „Lunch?“.", "no options"},
      {"?vote " + poll + " 4", "Unable to vote: The poll has no option 4.", ""},
      {"?vote " + poll + " two", "Unable to vote: two is not an option number", ""},
      {"?vote NOSUCHPOLL 1", "Unable to vote: Poll not found in cache.", ""},
      {"?vote", "Unable to vote: usage is ?vote ID [OPTION…]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Type(kAlice, c.typed);
    EXPECT_TRUE(SystemLine(kAlice, c.line));
    if (!c.vote.empty()) {
      EXPECT_TRUE(WaitForPhone("vote alice", "vote " + c.vote)) << Phone("vote alice");
    }
    EXPECT_TRUE(host_->Drain());
    // A command is never shown as a sent line.
    EXPECT_EQ(Lines(kAlice, c.typed).size(), 0u);
  }
}

TEST_F(OutgoingTextTest, TheHostsHtmlBecomesTheTextTheContactGets) {
  struct Case {
    const char* typed;
    const char* received;  // in the simulator's text form
  };
  const std::vector<Case> cases = {
      {"two<br>lines<BR/>and three", R"(conversation: "two\nlines\nand three")"},
      {"<b>bold</b> and <i>italic</i> <a href=\"https://example.org\">link</a>",
       R"(conversation: "bold and italic link")"},
      {"fish &amp; chips &lt;3 &quot;yum&quot; &#169;", R"(conversation: "fish & chips <3 \"yum\" ©")"},
      {"<font color=\"#ff0000\">red</font><!-- note --> text", R"(conversation: "red text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Type(kAlice, c.typed);
    EXPECT_TRUE(AliceGot(c.received)) << Phone("received alice");
  }
}

TEST_F(OutgoingTextTest, ImagesAreRefusedWithTheirReasons) {
  Type(kAlice, "first");
  ASSERT_TRUE(AliceGot("conversation: \"first\""));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<img id=\"1\"><img id=\"2\">", "May only sent one image per message."},
      {"look <img id=\"1\">", "May send an image or some text, but not both in the same message."},
  };
  for (const auto& [typed, refusal] : cases) {
    SCOPED_TRACE(typed);
    Type(kAlice, typed);
    EXPECT_TRUE(SystemLine(kAlice, refusal));
  }
  EXPECT_TRUE(host_->Drain());
  EXPECT_EQ(Phone("received alice"), "received conversation: \"first\"");
}

// The cache as an earlier session left it: a sent photo (cached under its name), a text from before message
// sources were kept, and Bob's message in his own conversation.
constexpr char kEarlierCache[] = R"([
 {"ID":"3EB0PHOTO","Chat":"15550002222@s.whatsapp.net","Sender":"15550001111:7@s.whatsapp.net",
  "Source":{"Chat":"15550002222@s.whatsapp.net","Sender":"15550001111:7@s.whatsapp.net","IsFromMe":true},
  "Timestamp":"2024-03-05T14:07:00+01:00",
  "Message":{"conversation":"holiday.jpg","imageMessage":{"mimetype":"image/jpeg"}}},
 {"ID":"3EB0OLDTEXT","Chat":"15550002222@s.whatsapp.net","Sender":"15550001111:7@s.whatsapp.net",
  "Timestamp":"2024-03-05T14:08:00+01:00","Message":{"conversation":"an old text"}},
 {"ID":"3EB0BOBS","Chat":"15550003333@s.whatsapp.net","Sender":"15550003333@s.whatsapp.net",
  "Source":{"Chat":"15550003333@s.whatsapp.net","Sender":"15550003333@s.whatsapp.net"},
  "Timestamp":"2024-03-05T14:09:00+01:00","Message":{"conversation":"Bob's plan"}}])";

class MessageCommandsTest : public OutgoingTextTest {
 protected:
  std::string CachedMessages() const override { return kEarlierCache; }

  // What the contact got last, without the send times that change with every run.
  std::string Got(const std::string& name) {
    std::string got = Phone("received " + name);
    for (const std::string field : {" senderTimestampMS: ", " timestampMS: "}) {
      for (size_t at = got.find(field); at != std::string::npos; at = got.find(field, at)) {
        const size_t end = got.find_first_not_of("0123456789", at + field.size());
        got.erase(at, (end == std::string::npos ? got.size() : end) - at);
      }
    }
    return got;
  }

  struct Case {
    std::string typed;
    std::string line;      // the system line in the conversation
    std::string received;  // what the contact got, times left out; empty when nothing is sent
    std::string fields;    // its field numbers
  };

  // Each command in turn: its line, and what reached the contact (each also checked by the service).
  void Run(const char* conversation, const std::string& contact, const std::vector<Case>& cases,
           PurpleConversation* chat = nullptr) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed);
      const std::string before = Got(contact);
      if (chat != nullptr) {
        purple_conv_chat_send(PURPLE_CONV_CHAT(chat), c.typed.c_str());
      } else {
        Type(conversation, c.typed);
      }
      EXPECT_TRUE(SystemLine(conversation, c.line)) << Shown(conversation);
      if (c.received.empty()) {
        EXPECT_TRUE(host_->Drain());
        EXPECT_EQ(Got(contact), before);
      } else {
        EXPECT_TRUE(PumpUntil([&] { return Got(contact) == "received " + c.received; })) << Got(contact);
        EXPECT_EQ(Phone("fields " + contact), "fields " + c.fields);
      }
      // A command is never shown as a sent line.
      EXPECT_EQ(Lines(conversation, c.typed).size(), 0u);
    }
  }
};

constexpr char kReactionFields[] = "46 46.1 46.1.1 46.1.2 46.1.3 46.2 46.4";
constexpr char kEditFields[] =
    "58 58.1 58.1.12 58.1.12.1 58.1.12.1.1 58.1.12.1.2 58.1.12.1.3 58.1.12.2 58.1.12.14 58.1.12.14.1 58.1.12.15";
constexpr char kDeleteFields[] = "12 12.1 12.1.1 12.1.2 12.1.3 12.2";

std::string Key(const std::string& chat, bool from_me, const std::string& id, const std::string& participant = "") {
  return "key { remoteJID: \"" + chat + "\" fromMe: " + (from_me ? "true" : "false") + " ID: \"" + id + "\"" +
         (participant.empty() ? "" : " participant: \"" + participant + "\"") + " }";
}

std::string Edit(const std::string& chat, const std::string& id, const std::string& text) {
  return "editedMessage { message { protocolMessage { " + Key(chat, true, id) +
         " type: MESSAGE_EDIT editedMessage { conversation: \"" + text + "\" } } } }";
}

std::string Deletion(const std::string& chat, const std::string& id) {
  return "protocolMessage { " + Key(chat, true, id) + " type: REVOKE }";
}

TEST_F(MessageCommandsTest, ReactEditAndDeleteOneToOne) {
  Type(kAlice, "Lunch at noon?");
  const std::string own = IdOf(kAlice, "Lunch at noon?");
  const std::string echo = IdOf(kAlice, "echo: Lunch at noon?");
  const std::string hers = Write("alice", kAlice, "Dinner at eight");
  ASSERT_FALSE(own.empty() || echo.empty() || hers.empty());
  Type(kBob, "See you at 8");
  const std::string to_bob = IdOf(kBob, "See you at 8");
  ASSERT_TRUE(WaitForLineWith(kBob, "reacted with 👍 to message „See you at 8“"));

  Run(kAlice, "alice",
      {
          // Someone else's message, by id.
          {"?react " + hers + " 👍", "Reacted with 👍 to message „Dinner at eight“.",
           "reactionMessage { " + Key(kAlice, false, hers) + " text: \"👍\" }", kReactionFields},
          // By substring the newest message that contains it: Alice's echo. No emoji takes the reaction back.
          {"?react noon", "Removed your reaction to message „echo: Lunch at noon?“.",
           "reactionMessage { " + Key(kAlice, false, echo) + " text: \"\" }", kReactionFields},
          {"?react " + own + " <3", "Reacted with &lt;3 to message „Lunch at noon?“.",
           "reactionMessage { " + Key(kAlice, true, own) + " text: \"<3\" }", kReactionFields},
          {"?edit " + own + " Lunch at one?", "Edited message „Lunch at noon?“.", Edit(kAlice, own, "Lunch at one?"),
           kEditFields},
          // An entry of an older cache has no source: it is the user's by its sender.
          {"?edit 3EB0OLDTEXT a newer text", "Edited message „an old text“.",
           Edit(kAlice, "3EB0OLDTEXT", "a newer text"), kEditFields},
          {"?edit eight Dinner at nine", "Unable to edit: Only your own text messages can be edited.", "", ""},
          {"?edit holiday.jpg beach.jpg", "Unable to edit: Only your own text messages can be edited.", "", ""},
          {"?delete " + hers, "Unable to delete: Only your own messages can be deleted.", "", ""},
          {"?delete holiday", "Deleted message „holiday.jpg“.", Deletion(kAlice, "3EB0PHOTO"), kDeleteFields},
          // The cache followed the edit.
          {"?delete " + own, "Deleted message „Lunch at one?“.", Deletion(kAlice, own), kDeleteFields},
          {"?delete " + own, "Unable to delete: Message not found in cache.", "", ""},
          {"?react 3EB0BOBS 👍", "Unable to react: Message not found in cache.", "", ""},
          {"?edit NOSUCHID text", "Unable to edit: Message not found in cache.", "", ""},
          {"?react", "Unable to react: usage is ?react ID [EMOJI]", "", ""},
          {"?edit " + hers, "Unable to edit: usage is ?edit ID TEXT", "", ""},
          {"?delete", "Unable to delete: usage is ?delete ID", "", ""},
      });
  // Alice answers the edit of the message she got.
  EXPECT_TRUE(WaitForLineWith(kAlice, "echo: edited to Lunch at one? <span"));

  // In Bob's conversation the reference is found by substring, also after the edit.
  Run(kBob, "bob",
      {
          {"?edit 8 See you at 9", "Edited message „See you at 8“.", Edit(kBob, to_bob, "See you at 9"), kEditFields},
          {"?delete 9", "Deleted message „See you at 9“.", Deletion(kBob, to_bob), kDeleteFields},
      });

  // Only an exact first field is a command.
  Type(kAlice, "?reactions are welcome");
  EXPECT_TRUE(AliceGot("conversation: \"?reactions are welcome\""));
}

TEST_F(MessageCommandsTest, ReactEditAndDeleteInAGroup) {
  PurpleConversation* chat = JoinFriends();
  ASSERT_NE(chat, nullptr);
  purple_conv_chat_send(PURPLE_CONV_CHAT(chat), "Pizza tonight?");
  const std::string own = IdOf(kFriends, "Pizza tonight?");
  const std::string bobs = Write("bob", kFriends, "Count me in", "group");
  ASSERT_FALSE(own.empty() || bobs.empty());

  Run(kFriends, "alice",
      {
          // Someone else's message in a group: the key names its author.
          {"?react " + bobs + " 🎉", "Reacted with 🎉 to message „Count me in“.",
           "reactionMessage { " + Key(kFriends, false, bobs, kBob) + " text: \"🎉\" }",
           "46 46.1 46.1.1 46.1.2 46.1.3 46.1.4 46.2 46.4"},
          {"?react " + own + " 👍", "Reacted with 👍 to message „Pizza tonight?“.",
           "reactionMessage { " + Key(kFriends, true, own) + " text: \"👍\" }", kReactionFields},
          {"?edit " + own + " Pizza at eight?", "Edited message „Pizza tonight?“.",
           Edit(kFriends, own, "Pizza at eight?"), kEditFields},
          {"?edit " + bobs + " Count me out", "Unable to edit: Only your own text messages can be edited.", "", ""},
          {"?delete " + bobs, "Unable to delete: Only your own messages can be deleted.", "", ""},
          {"?delete " + own, "Deleted message „Pizza at eight?“.", Deletion(kFriends, own), kDeleteFields},
      },
      chat);
  EXPECT_TRUE(WaitForLineWith(kFriends, "echo: edited to Pizza at eight? <span"));
  // Bob got the same, sent once to the group.
  EXPECT_EQ(Got("bob"), "received " + Deletion(kFriends, own));
}

TEST_F(MessageCommandsTest, RepliesQuoteTheCacheAsEditsAndDeletionsLeftIt) {
  Type(kAlice, "Meet at the station");
  const std::string own = IdOf(kAlice, "Meet at the station");
  ASSERT_FALSE(own.empty());
  Type(kAlice, "?edit " + own + " Meet at the harbour");
  ASSERT_TRUE(SystemLine(kAlice, "Edited message „Meet at the station“."));
  Type(kAlice, "?r " + own + " see you there");
  EXPECT_TRUE(AliceGot("extendedTextMessage { text: \"see you there\" contextInfo { stanzaID: \"" + own +
                       "\" participant: \"100000000000001@lid\" quotedMessage { conversation: \"Meet at the "
                       "harbour\" } } }"))
      << Phone("received alice");
  Type(kAlice, "?delete " + own);
  ASSERT_TRUE(SystemLine(kAlice, "Deleted message „Meet at the harbour“."));
  Type(kAlice, "?r " + own + " are you there?");
  EXPECT_TRUE(SystemLine(kAlice, kNotCached));
}

}  // namespace
}  // namespace kestrel::testing
