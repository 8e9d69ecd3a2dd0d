// The pieces of message rendering that need no account: escaping, descriptions of cached messages, locations,
// contact cards, attachment file names and poll votes.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/logger.h"
#include "session/describe_cached_message.h"
#include "session/escape_text.h"
#include "session/file_names.h"
#include "session/format_contact.h"
#include "session/format_location.h"
#include "session/render_poll.h"
#include "session/render_text.h"

namespace kestrel::session {
namespace {

using WAWebProtobufsE2E::Message;

Message Parse(const std::string& text) {
  Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// 2024-03-05 14:07:09 UTC.
constexpr int64_t kMarch5 = 1709647629;

// A cached message with the fixed id "ID1", which the poll tests refer to. The offset is the
// distance from UTC in seconds, so 3600 shows 14:07 as 15:07 +0100.
CachedMessage Entry(const std::string& content, int offset = 0) {
  CachedMessage e;
  e.ID = "ID1";
  e.Timestamp = ZonedTime{types::Timestamp(std::chrono::seconds(kMarch5)), offset};
  e.Message = Parse(content);
  return e;
}

class RenderFormatTest : public ::testing::Test {
 protected:
  // Pins the process to UTC so that the result of a local time conversion does not depend on the
  // machine; tzset makes the C library take up the new value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(RenderFormatTest, EscapeText) {
  EXPECT_EQ(escape_text(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(escape_text("one\ntwo\n"), "one<br>two<br>");
  // An entity in the input is text, shown as written.
  EXPECT_EQ(escape_text("&amp;"), "&amp;amp;");
}

// The limit is 50 characters, not bytes: 50 two-byte umlauts pass whole, while 51 euro signs, 153
// bytes, are cut to 50 signs and get an ellipsis inside the closing quote.
TEST_F(RenderFormatTest, DescribedTextIsCutByCharactersWithoutSplittingOne) {
  const std::string a50(50, 'a');
  std::string umlauts, euros;
  for (int i = 0; i < 50; ++i) umlauts += "ä";
  for (int i = 0; i < 51; ++i) euros += "€";
  std::string euros50;
  for (int i = 0; i < 50; ++i) euros50 += "€";
  struct Case {
    std::string text, want;
  } cases[] = {
      {a50, "message „" + a50 + "“"},
      {a50 + "b", "message „" + a50 + "…“"},
      // 100 bytes, but only 50 characters: nothing is left out.
      {umlauts, "message „" + umlauts + "“"},
      {euros, "message „" + euros50 + "…“"},
  };
  for (const auto& c : cases) {
    Message m;
    m.set_conversation(c.text);
    CachedMessage e;
    e.Message = m;
    EXPECT_EQ(describe_cached_entry(e), c.want) << c.text;
  }
  // Broken UTF-8 never reads past the text.
  bool cut = false;
  // Two stray continuation bytes and a lead byte whose sequence lacks its rest fit within a limit
  // of one, so all three come back and cut stays false.
  EXPECT_EQ(utf8_prefix("\x80\x80\xe2", 1, cut), "\x80\x80\xe2");
  EXPECT_FALSE(cut);
  EXPECT_EQ(utf8_prefix("x\xe2\x82", 0, cut), "");
  EXPECT_TRUE(cut);
}

// A document wins when an image is set as well. An offset of 0 prints as UTC, the others here as
// sign, hours and minutes: -5 * 3600 - 1800 is -19800 seconds, which turns 14:07 into 08:37 -0530.
TEST_F(RenderFormatTest, DescribedMessageWithoutTextNamesItsKindAndTime) {
  struct Case {
    std::string content;
    int offset;
    std::string want;
  } cases[] = {
      {"documentMessage {} imageMessage {}", 0, "document from 05 Mar 24 14:07 UTC"},
      {"stickerMessage {}", 0, "sticker from 05 Mar 24 14:07 UTC"},
      {"audioMessage {}", 0, "audio message from 05 Mar 24 14:07 UTC"},
      {"ptvMessage {}", 0, "voice message from 05 Mar 24 14:07 UTC"},
      {"videoMessage {}", 0, "video from 05 Mar 24 14:07 UTC"},
      {"imageMessage {}", 3600, "image from 05 Mar 24 15:07 +0100"},
      {"imageMessage {}", -5 * 3600 - 1800, "image from 05 Mar 24 08:37 -0530"},
      // An extended text message decides even when its text is empty.
      {"conversation: \"ignored\" extendedTextMessage {}", 0, "message of unknown type from 05 Mar 24 14:07 UTC"},
      {"extendedTextMessage { text: \"hi\" }", 0, "message „hi“"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_cached_entry(Entry(c.content, c.offset)), c.want) << c.content;

  MessageCache cache;
  EXPECT_EQ(describe_cached_message(cache, "NOPE"), "unknown message with ID NOPE");
}

// Coordinates are printed with six decimals and default to zero, in both the text and the map
// link. Name, address, URL and comment are left out when unset, without leaving blank lines.
TEST_F(RenderFormatTest, FormatLocation) {
  WAWebProtobufsE2E::LocationMessage empty;
  EXPECT_EQ(format_location(empty),
            "[LOCATION]\n0.000000, 0.000000\nhttps://www.openstreetmap.org/?mlat=0.000000&mlon=0.000000");
  WAWebProtobufsE2E::LocationMessage full;
  full.set_name("Gate");
  full.set_address("Pariser Platz");
  full.set_degreeslatitude(52.5163);
  full.set_degreeslongitude(-13.3777);
  full.set_url("https://example.org/gate");
  full.set_comment("meet here");
  EXPECT_EQ(format_location(full),
            "[LOCATION] Gate\nPariser Platz\n52.516300, -13.377700\n"
            "https://www.openstreetmap.org/?mlat=52.516300&mlon=-13.377700\nhttps://example.org/gate\nmeet here");
}

// The display name wins over the card, and without one the first FN line is used. A TEL line
// counts in either case, with a group prefix such as item1. or parameters after a semicolon; the
// blank one yields nothing, and the carriage returns do not reach the output.
TEST_F(RenderFormatTest, FormatContact) {
  struct Case {
    std::string display, vcard, want;
  } cases[] = {
      {"",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Smith\r\nitem1.TEL;waid=49151:+49 151 1\r\nTEL: \r\ntel:+1 2\r\nEND:VCARD",
       "[CONTACT] Ann Smith\n+49 151 1\n+1 2"},
      {"Ann", "FN:Other\nFN:Second", "[CONTACT] Ann"},
      {"", "FN;CHARSET=UTF-8:First\nFN:Second\nno colon here", "[CONTACT] First"},
      {"", "", "[CONTACT] unnamed contact"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_contact(c.display, c.vcard), c.want) << c.vcard;
}

TEST_F(RenderFormatTest, AttachmentFileNames) {
  EXPECT_EQ(extension_from_mimetype(std::nullopt), ".data");
  EXPECT_EQ(extension_from_mimetype("image/jpeg"), ".jpg");
  EXPECT_EQ(extension_from_mimetype("image/png"), ".png");
  EXPECT_EQ(extension_from_mimetype("video/mp4"), ".mp4");
  EXPECT_EQ(extension_from_mimetype("application/pdf"), ".pdf");
  // Case and parameters do not matter for the lookup: this is found as text/html. Unknown,
  // malformed, empty and absent types end up as .data.
  EXPECT_EQ(extension_from_mimetype("Text/HTML; charset=utf-8"), ".htm");
  EXPECT_EQ(extension_from_mimetype("application/x-kestrel-unknown"), ".data");
  EXPECT_EQ(extension_from_mimetype("not a type"), ".data");
  EXPECT_EQ(extension_from_mimetype(""), ".data");

  EXPECT_EQ(sanitize_file_name("a/b"), "a_b");
  EXPECT_EQ(sanitize_file_name(R"(<>:|?*\")"), "________");
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(sanitize_file_name(std::string("a\0b", 3)), "a_b");
  // The two names that mean a directory are replaced whole, while three dots are an ordinary file
  // name.
  EXPECT_EQ(sanitize_file_name("."), "_");
  EXPECT_EQ(sanitize_file_name(".."), "_");
  EXPECT_EQ(sanitize_file_name("..."), "...");
  EXPECT_EQ(sanitize_file_name("report.final"), "report.final");
}

// Rendering with stand-ins for the account: a cache of one poll and a vote that decrypts to the given hashes.
struct VoteRig {
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  CachedMessage poll = Entry(R"(pollCreationMessageV3 { name: "Lunch" options { optionName: "Pizza" }
                                options { optionName: "Soup" } options { optionName: "Salad" } })");
  // The default is a successful decryption with no option selected, which renders as a removed
  // vote.
  Result<WAWebProtobufsE2E::PollVoteMessage> vote = WAWebProtobufsE2E::PollVoteMessage();

  // render_poll fills in the option hashes here; without them a vote's hash could not be matched
  // to an option name.
  VoteRig() { render_poll(*poll.Message.mutable_pollcreationmessagev3()); }

  std::string Render(const std::string& content) {
    RenderContext ctx{
        .log = *log,
        .describe = [](std::string_view id) { return "described " + std::string(id); },
        .mention_alias = [](const types::JID& j) { return "alias of " + j.User; },
        .find_cached = [this](std::string_view id) -> std::optional<CachedMessage> {
          if (id == poll.ID) return poll;
          return std::nullopt;
        },
        .decrypt_vote = [this] { return vote; },
    };
    Message m = Parse(content);
    return render_text(m, "", ctx).text;
  }
  // Replaces the vote with one for the given names, as raw SHA-256 digests. The poll holds its own
  // hashes as uppercase hex, so the two forms have to be brought together before they can match.
  void Select(std::initializer_list<std::string> names) {
    WAWebProtobufsE2E::PollVoteMessage v;
    for (const auto& n : names) {
      const auto hash = crypto::Sha256(AsBytes(n));
      v.add_selectedoptions(std::string(AsText(*hash)));
    }
    vote = v;
  }
};

TEST_F(RenderFormatTest, PollOptionsGetTheirNameHashes) {
  VoteRig rig;
  const auto& option = rig.poll.Message.pollcreationmessagev3().options(0);
  EXPECT_EQ(option.optionhash(), HexEncodeUpper(*crypto::Sha256(AsBytes("Pizza"))));
  // A hash the sender gave is kept.
  Message m = Parse(R"(pollCreationMessage { name: "Q" options { optionName: "A" optionHash: "given" } })");
  render_poll(*m.mutable_pollcreationmessage());
  EXPECT_EQ(m.pollcreationmessage().options(0).optionhash(), "given");
}

// The vote refers to ID1, the rig's poll. Several names are joined by commas with an "and" before
// the last, and a hash that matches no option is still mentioned instead of being dropped.
TEST_F(RenderFormatTest, PollVotes) {
  const std::string vote = R"(pollUpdateMessage { pollCreationMessageKey { ID: "ID1" } })";
  struct Case {
    std::initializer_list<std::string> selected;
    std::string want;
  } cases[] = {
      {{}, "voted in poll „Lunch“ for nothing (removed vote)."},
      {{"Soup"}, "voted in poll „Lunch“ for „Soup“."},
      {{"Pizza", "Salad"}, "voted in poll „Lunch“ for „Pizza“ and „Salad“."},
      {{"Pizza", "Soup", "Salad"}, "voted in poll „Lunch“ for „Pizza“, „Soup“ and „Salad“."},
      {{"Tea"}, "voted in poll „Lunch“ for an unknown option."},
  };
  for (const auto& c : cases) {
    VoteRig rig;
    rig.Select(c.selected);
    EXPECT_EQ(rig.Render(vote), c.want);
  }
  VoteRig unknown;
  unknown.Select({"Tea"});
  unknown.Render(vote);
  EXPECT_TRUE(unknown.log->Contains("Failed look-up poll vote option " +
                                    HexEncodeUpper(*crypto::Sha256(AsBytes("Tea"))) + " in "));

  VoteRig failing;
  failing.vote = Fail(Error::New("no secret"));
  // A failed decryption renders as an empty text, and the cause goes to the log instead.
  EXPECT_EQ(failing.Render(vote), "");
  EXPECT_TRUE(failing.log->Contains("Failed to decrypt poll vote: no secret"));

  // find_cached knows ID1 alone, so a vote for another id is answered with the text about a lost
  // poll.
  VoteRig lost;
  EXPECT_EQ(lost.Render(R"(pollUpdateMessage { pollCreationMessageKey { ID: "other" } })"),
            "voted in a poll, but this plug-in failed to keep track of the poll.");
}

// Both places of @1 are replaced although its address is listed twice, @2 stays because no mention
// has that user, and the address with an empty user part does not match a bare @ sign.
TEST_F(RenderFormatTest, MentionsAreReplacedInOnePass) {
  VoteRig rig;
  // The second mention's user part appears in the first one's alias, which is not searched again.
  EXPECT_EQ(rig.Render(R"(extendedTextMessage { text: "@1 and @2, @1"
                          contextInfo { mentionedJID: "1@s.whatsapp.net" mentionedJID: "of@lid"
                                        mentionedJID: "@s.whatsapp.net" mentionedJID: "1@s.whatsapp.net" } })"),
            "@alias of 1 and @2, @alias of 1");
}

}  // namespace
}  // namespace kestrel::session
