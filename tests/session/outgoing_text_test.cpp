// The pure pieces of an outgoing text: the host's markup, "?vote", "?r", "?react", "?edit" and "?delete" commands,
// and the content built.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "session/decompose_html.h"
#include "session/message_cache.h"
#include "session/parse_message_command.h"
#include "session/parse_vote_command.h"
#include "session/prepare_reply.h"
#include "session/text_content.h"
#include "test_content.h"

namespace kestrel::session {
namespace {

using WAWebProtobufsE2E::Message;

using testing::J;

Message Parse(const std::string& text) { return testing::ParseContent(text); }

void ExpectContent(const Message& got, const std::string& want, const std::string& name) {
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, Parse(want)))
      << name << "\n got: " << got.ShortDebugString() << "\nwant: " << want;
}

TEST(DecomposeHtml, MarkupBecomesText) {
  struct Case {
    std::string html;
    std::string text;
    std::vector<int> images = {};
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"one<br>two<BR>three<br/>four", "one\ntwo\nthree\nfour"},
      {"end</br>tag", "endtag"},
      {"<image id=\"4\">", ""},
      {"&lt;b&gt; &amp; &quot;q&quot; &#39;a&#39; &#x263A; &nbsp;.", "<b> & \"q\" 'a' \xE2\x98\xBA \xC2\xA0."},
      {"<b>bold</b> <i>it</i> <a href=\"http://x\">link</a>", "bold it link"},
      {"<font color=\"#ff0000\"><span style=\"x\">red</span></font>", "red"},
      {"a<!-- hidden -->b", "ab"},
      {"  spaced\n  out  ", "  spaced\n  out  "},
      {"a < b > c", "a < b > c"},
      {"<IMG ID=\"3\">", "", {3}},
      {"<img id=\"1\"/><img src=\"x\" id=\"22\">", "", {1, 22}},
      {"<img id=\"x1\"><img>", ""},
      {"hi <img id=\"7\"> there", "hi  there", {7}},
      {"unclosed <b>bold", "unclosed bold"},
  };
  for (const auto& c : cases) {
    const auto got = decompose_html(c.html);
    EXPECT_EQ(got.text, c.text) << c.html;
    EXPECT_EQ(got.images, c.images) << c.html;
  }
}

TEST(ParseVoteCommand, Table) {
  struct Case {
    std::string text;
    bool is_vote;
    std::string reference = {};
    std::vector<int64_t> options = {};
    std::string error = {};
  } cases[] = {
      {"hello", false},
      {"?voted Lunch 1", false},
      {" ?vote", true, "", {}, "usage is ?vote ID [OPTION…]"},
      {"?vote", true, "", {}, "usage is ?vote ID [OPTION…]"},
      {"?vote Lunch", true, "Lunch"},
      {"?vote Lunch 1,3", true, "Lunch", {1, 3}},
      {"?vote  Lunch\t1, 3 ,,2", true, "Lunch", {1, 3, 2}},
      {"?vote Lunch 1 1", true, "Lunch", {1, 1}},
      {"?vote\xC2\xA0Lunch\xE3\x80\x80"
       "2",
       true,
       "Lunch",
       {2}},
      {"?vote Lunch +2 -1", true, "Lunch", {2, -1}},
      {"?vote Lunch 1,two", true, "Lunch", {}, "two is not an option number"},
      {"?vote Lunch 99999999999999999999", true, "Lunch", {}, "99999999999999999999 is not an option number"},
  };
  for (const auto& c : cases) {
    const auto got = parse_vote_command(c.text);
    EXPECT_EQ(got.is_vote, c.is_vote) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.poll_reference, c.reference) << c.text;
    EXPECT_EQ(got.options, c.options) << c.text;
  }
}

TEST(ParseMessageCommand, Table) {
  using Kind = MessageCommandKind;
  struct Case {
    std::string text;
    Kind kind;
    std::string reference = {};
    std::string text_after = {};
    std::string error = {};
  } cases[] = {
      {"hello", Kind::kNone},
      {"?reactions are nice", Kind::kNone},
      {"?edited noon x", Kind::kNone},
      {"react noon 👍", Kind::kNone},
      {"?react noon 👍", Kind::kReact, "noon", "👍"},
      {"?react\tnoon", Kind::kReact, "noon", ""},
      {"?react", Kind::kReact, "", "", "usage is ?react ID [EMOJI]"},
      {"?edit 3EB0AA Lunch  at\none ", Kind::kEdit, "3EB0AA", "Lunch  at\none"},
      {"?edit\xC2\xA0noon\xE3\x80\x80later", Kind::kEdit, "noon", "later"},
      {"?edit noon", Kind::kEdit, "", "", "usage is ?edit ID TEXT"},
      {"?edit", Kind::kEdit, "", "", "usage is ?edit ID TEXT"},
      {"?delete 3EB0AA", Kind::kDelete, "3EB0AA"},
      {" ?delete noon ", Kind::kDelete, "noon"},
      {"?delete", Kind::kDelete, "", "", "usage is ?delete ID"},
      {"?delete noon please", Kind::kDelete, "", "", "usage is ?delete ID"},
  };
  for (const auto& c : cases) {
    const auto got = parse_message_command(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.reference, c.reference) << c.text;
    EXPECT_EQ(got.text, c.text_after) << c.text;
  }
}

class PrepareReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("OLD1", kChat, R"(conversation: "lunch at noon")");
    Add("OTHER", kOtherChat, R"(conversation: "lunch elsewhere")");
    Add("NEW1", "4915550001:4@s.whatsapp.net", R"(extendedTextMessage { text: "lunch at one" })");
  }
  void Add(const std::string& id, const std::string& chat, const std::string& content) {
    Message m = Parse(content);
    types::MessageSource source;
    source.Chat = J(chat);
    source.Sender = J(kChat);
    cache_.Add(m, id, ZonedTime{}, J(chat), J("4915550001:4@s.whatsapp.net"), source, 100);
  }
  static constexpr char kChat[] = "4915550001@s.whatsapp.net";
  static constexpr char kOtherChat[] = "4915550002@s.whatsapp.net";
  MessageCache cache_;
};

TEST_F(PrepareReplyTest, Table) {
  struct Case {
    std::string text;
    bool is_reply;
    std::string quoted_id;  // empty: none found
    std::string rest;
  } cases[] = {
      {"?r OLD1 see you", true, "OLD1", "see you"},
      {"?reply OTHER from  elsewhere ", true, "OTHER", "from  elsewhere "},  // an id counts in every chat
      {"?r lunch ok then", true, "NEW1", "ok then"},                         // newest match of this chat
      {"?r noon ok", true, "OLD1", "ok"},
      {"?r elsewhere ok", true, "", "ok"},  // only in the other chat
      {"?r OLD1", false, "", "?r OLD1"},
      {"?r OLD1 ", true, "OLD1", ""},
      {"?rr OLD1 ok", false, "", "?rr OLD1 ok"},
      {"plain text", false, "", "plain text"},
  };
  for (const auto& c : cases) {
    const auto got = prepare_reply(cache_, J(kChat), c.text);
    EXPECT_EQ(got.is_reply, c.is_reply) << c.text;
    EXPECT_EQ(got.text, c.rest) << c.text;
    EXPECT_EQ(got.quoted ? got.quoted->ID : "", c.quoted_id) << c.text;
  }
}

TEST(TextContent, PlainExpiringAndReply) {
  EXPECT_EQ(expiration_seconds(0), 0u);
  EXPECT_EQ(expiration_seconds(-3), 0u);
  EXPECT_EQ(expiration_seconds(7), 604800u);
  EXPECT_EQ(expiration_seconds(int64_t{1} << 40), 0xFFFFFFFFu);

  ExpectContent(build_text_content("hi", 0, nullptr), R"(conversation: "hi")", "plain");
  ExpectContent(build_text_content("hi", 604800, nullptr),
                R"(extendedTextMessage { text: "hi" contextInfo { expiration: 604800 } })", "expiring");

  CachedMessage quoted;
  quoted.ID = "Q1";
  quoted.Sender = J("4915550001:4@s.whatsapp.net");
  quoted.Message = Parse(R"(conversation: "question?")");
  ExpectContent(build_text_content("answer", 0, &quoted),
                R"(extendedTextMessage { text: "answer" contextInfo { stanzaID: "Q1"
                   participant: "4915550001@s.whatsapp.net" quotedMessage { conversation: "question?" } } })",
                "reply");
  ExpectContent(build_text_content("answer", 86400, &quoted),
                R"(extendedTextMessage { text: "answer" contextInfo { stanzaID: "Q1"
                   participant: "4915550001@s.whatsapp.net" quotedMessage { conversation: "question?" }
                   expiration: 86400 } })",
                "expiring reply");
}

}  // namespace
}  // namespace kestrel::session
