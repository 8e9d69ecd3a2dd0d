// What the user types becomes the content the contact decrypts: replies quoting cached messages, poll votes, texts
// with an expiration, and the host's HTML turned into plain text; and the refusals shown instead of a send.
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
    Start({{"display-message-id", true}});
  }

  // A contact's text, once the client can read it (its prekeys are uploaded); returns its id as shown.
  std::string Write(const std::string& name, const char* conversation, const std::string& text) {
    std::string answer;
    PumpUntil([&] {
      answer = Phone("write " + name + " " + text);
      return answer.find("wrote") != std::string::npos;
    });
    EXPECT_NE(answer.find("wrote"), std::string::npos) << answer;
    auto line = WaitForLineWith(conversation, text + " <span lang=\"id\">");
    if (!line) {
      ADD_FAILURE() << "no line for " << text;
      return "";
    }
    const std::string open = "<span lang=\"id\">";
    const size_t from = line->message.find(open) + open.size();
    return line->message.substr(from, line->message.find("</span>", from) - from);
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

}  // namespace
}  // namespace kestrel::testing
