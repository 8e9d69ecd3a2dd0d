// The service's checks of reactions, edits and deletions, on contents and stanzas built here: the right forms pass,
// and each fault is named.
#include "tests/service/phone/sim_edit_checks.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace kestrel::sim {
namespace {

using binary::Node;
using binary::Nodes;
using WAWebProtobufsE2E::Message;

// Stands for the contact in the direct chats and for another member in the group cases.
constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";

// A parse failure is reported with the text but does not stop the test; the caller then gets
// whatever was read.
Message Parse(const std::string& text) {
  Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Writes a key in protobuf text format, always with the id 3EB0A1. The from-me field is written
// even when false, so it counts as set and its path is listed. An empty participant leaves that
// field out altogether, which the checks tell apart from one that is set.
std::string Key(const std::string& chat, bool from_me, const std::string& participant = "") {
  return "key { remoteJID: \"" + chat + "\" fromMe: " + (from_me ? "true" : "false") + " ID: \"3EB0A1\"" +
         (participant.empty() ? "" : " participant: \"" + participant + "\"") + " }";
}

// The contact may be named by phone number or by LID, and both are accepted as the key's chat.
KeyChat Direct() { return KeyChat{{kAlice, "100000000000222@lid"}, false, {"15550001111@s.whatsapp.net"}}; }
// Only the group itself is accepted as the chat here, and keys of others' messages must name a
// participant.
KeyChat Group() { return KeyChat{{kGroup}, true, {"15550001111@s.whatsapp.net"}}; }

// Each case runs one content against one chat. In "edit of someone else's" the field list is
// right, because a one-to-one key has no participant either way, so the first problem is the
// from-me rule. In "participant one to one" the extra 46.1.4 already fails the field comparison,
// which comes before the checks of the key's values.
TEST(SimEditChecks, ContentByFieldNumber) {
  const std::string edit = "editedMessage { message { protocolMessage { " + Key(kAlice, true) +
                           " type: MESSAGE_EDIT editedMessage { conversation: \"new\" } timestampMS: 1 } } }";
  struct Case {
    std::string name;
    std::string content;
    KeyChat chat;
    std::string problem;  // a part of the first problem; empty when it passes
  } cases[] = {
      {"reaction", "reactionMessage { " + Key(kAlice, false) + " text: \"👍\" senderTimestampMS: 1 }", Direct(), ""},
      {"reaction under the LID",
       "reactionMessage { " + Key("100000000000222@lid", false) + " text: \"\" senderTimestampMS: 1 }", Direct(), ""},
      {"group reaction to a member",
       "reactionMessage { " + Key(kGroup, false, kAlice) + " text: \"x\" senderTimestampMS: 1 }", Group(), ""},
      {"edit", edit, Direct(), ""},
      {"edit of an extended text",
       "editedMessage { message { protocolMessage { " + Key(kGroup, true) +
           " type: MESSAGE_EDIT editedMessage { extendedTextMessage { text: \"new\" } } timestampMS: 1 } } }",
       Group(), ""},
      {"deletion", "protocolMessage { " + Key(kAlice, true) + " type: REVOKE }", Direct(), ""},
      {"a secret the sender may add",
       "reactionMessage { " + Key(kAlice, false) +
           " text: \"x\" senderTimestampMS: 1 } messageContextInfo { messageSecret: \"s\" }",
       Direct(), ""},
      {"reaction without time", "reactionMessage { " + Key(kAlice, false) + " text: \"x\" }", Direct(),
       "fields 46 46.1 46.1.1 46.1.2 46.1.3 46.2, want 46 46.1 46.1.1 46.1.2 46.1.3 46.2 46.4"},
      {"reaction without text", "reactionMessage { " + Key(kAlice, false) + " senderTimestampMS: 1 }", Direct(),
       "want 46 46.1 46.1.1 46.1.2 46.1.3 46.2 46.4"},
      {"participant one to one",
       "reactionMessage { " + Key(kAlice, false, kAlice) + " text: \"x\" senderTimestampMS: 1 }", Direct(), "46.1.4"},
      {"no participant for a member's message in a group",
       "reactionMessage { " + Key(kGroup, false) + " text: \"x\" senderTimestampMS: 1 }", Group(), "46.1.4"},
      {"the own account as participant",
       "reactionMessage { " + Key(kGroup, false, "15550001111@s.whatsapp.net") + " text: \"x\" senderTimestampMS: 1 }",
       Group(), "is no other member"},
      {"another chat",
       "reactionMessage { " + Key("15550003333@s.whatsapp.net", false) + " text: \"x\" senderTimestampMS: 1 }",
       Direct(), "is not this conversation"},
      {"edit of someone else's",
       "editedMessage { message { protocolMessage { " + Key(kAlice, false) +
           " type: MESSAGE_EDIT editedMessage { conversation: \"new\" } timestampMS: 1 } } }",
       Direct(), "is not from me"},
      {"edit with the old context",
       "editedMessage { message { protocolMessage { " + Key(kAlice, true) +
           " type: MESSAGE_EDIT editedMessage { extendedTextMessage { text: \"new\" contextInfo { stanzaID: \"Q\" } } "
           "} "
           "timestampMS: 1 } } }",
       Direct(), "58.1.12.14.6.17"},
      {"edit without time",
       "editedMessage { message { protocolMessage { " + Key(kAlice, true) +
           " type: MESSAGE_EDIT editedMessage { conversation: \"new\" } } } }",
       Direct(), "want 58 58.1"},
      {"edit of another type",
       "editedMessage { message { protocolMessage { " + Key(kAlice, true) +
           " type: REVOKE editedMessage { conversation: \"new\" } timestampMS: 1 } } }",
       Direct(), "not of type MESSAGE_EDIT (14)"},
      {"deletion without its type", "protocolMessage { " + Key(kAlice, true) + " }", Direct(),
       "fields 12 12.1 12.1.1 12.1.2 12.1.3, want 12 12.1 12.1.1 12.1.2 12.1.3 12.2"},
      {"deletion with a participant", "protocolMessage { " + Key(kAlice, true, kAlice) + " type: REVOKE }", Direct(),
       "12.1.4"},
  };
  // Only the first problem is compared, so these cases also fix the order in which
  // ChangeContentProblems reports. A new check placed ahead of the field comparison could change
  // which problem they see.
  for (const auto& c : cases) {
    const auto problems = ChangeContentProblems(Parse(c.content), c.chat);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.name << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // Must be an ASSERT, since problems[0] is read next; a failure here ends the test and leaves
      // the later cases unrun.
      ASSERT_FALSE(problems.empty()) << c.name;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.name << ": " << problems[0];
    }
  }
  // Other content is not theirs to check.
  EXPECT_TRUE(ChangeContentProblems(Parse("conversation: \"hi\""), Direct()).empty());
}

// A null decrypt_fail leaves the attribute out, while "" would set it to an empty value. The
// payload is a single byte because the stanza check reads attributes and never the ciphertext.
Node Enc(const char* type, const char* decrypt_fail) {
  Node enc{"enc", {{"v", std::string("2")}, {"type", std::string(type)}}, Bytes{1}};
  if (decrypt_fail != nullptr) enc.Attrs["decrypt-fail"] = std::string(decrypt_fail);
  return enc;
}

// Lays a stanza out as the check walks it: each enc in its own "to" under "participants", and the
// sender-key enc beside "participants" as a direct child. A null edit leaves that attribute out.
Node Stanza(const char* type, const char* edit, Nodes encs, std::optional<Node> skmsg = std::nullopt) {
  Nodes to;
  // Every device gets the same address, which is enough because the check uses it only in its
  // message text. The encs were taken by value, so they can be moved out.
  for (auto& enc : encs) to.push_back(Node{"to", {{"jid", std::string(kAlice)}}, Nodes{std::move(enc)}});
  // The participants node is there even without encs, so the "no device" case tests the count of
  // encs and not a missing node.
  Nodes content{Node{"participants", {}, std::move(to)}};
  if (skmsg) content.push_back(*skmsg);
  Node stanza{"message", {{"id", std::string("3EB0B2")}, {"type", std::string(type)}}, std::move(content)};
  if (edit != nullptr) stanza.Attrs["edit"] = std::string(edit);
  return stanza;
}

// The same form of table for the stanza's attributes, with the content deciding what is wanted.
// The withdrawn reaction needs edit "7" and the plain one needs none, so the same stanza can pass
// for one and fail for the other.
TEST(SimEditChecks, StanzaAttributes) {
  const Message reaction = Parse("reactionMessage { " + Key(kAlice, false) + " text: \"👍\" senderTimestampMS: 1 }");
  // The text is set but empty, which is how a reaction is withdrawn.
  const Message removal = Parse("reactionMessage { " + Key(kAlice, false) + " text: \"\" senderTimestampMS: 1 }");
  const Message edit = Parse("editedMessage { message { protocolMessage { " + Key(kAlice, true) +
                             " type: MESSAGE_EDIT editedMessage { conversation: \"new\" } timestampMS: 1 } } }");
  // Serves the group cases too, since the stanza check looks at the kind of change and not at the
  // key.
  const Message deletion = Parse("protocolMessage { " + Key(kAlice, true) + " type: REVOKE }");
  struct Case {
    std::string name;
    Message content;
    Node stanza;
    std::string problem;
  } cases[] = {
      {"reaction", reaction, Stanza("reaction", nullptr, {Enc("msg", "hide"), Enc("pkmsg", "hide")}), ""},
      {"removed reaction", removal, Stanza("reaction", "7", {Enc("msg", "hide")}), ""},
      {"edit", edit, Stanza("text", "1", {Enc("msg", "hide")}), ""},
      {"deletion in a group", deletion, Stanza("text", "7", {Enc("pkmsg", "hide")}, Enc("skmsg", nullptr)), ""},
      {"reaction as text", reaction, Stanza("text", nullptr, {Enc("msg", "hide")}), "stanza type \"text\""},
      {"reaction with an edit", reaction, Stanza("reaction", "7", {Enc("msg", "hide")}),
       "stanza edit \"7\", want \"absent\""},
      {"removal without edit", removal, Stanza("reaction", nullptr, {Enc("msg", "hide")}), "want \"7\""},
      {"edit as a deletion", edit, Stanza("text", "7", {Enc("msg", "hide")}), "stanza edit \"7\", want \"1\""},
      {"one device without decrypt-fail", deletion, Stanza("text", "7", {Enc("msg", "hide"), Enc("msg", nullptr)}),
       "has decrypt-fail \"\", want \"hide\""},
      {"decrypt-fail on the sender-key enc", deletion, Stanza("text", "7", {Enc("msg", "hide")}, Enc("skmsg", "hide")),
       "the sender-key enc carries decrypt-fail"},
      {"no device", edit, Stanza("text", "1", {}), "no per-device enc"},
  };
  // The first problem again decides, in the order type, edit, encs. Each faulty stanza here breaks
  // one rule, so nothing earlier hides the expected text.
  for (const auto& c : cases) {
    const auto problems = ChangeStanzaProblems(c.stanza, c.content);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.name << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      ASSERT_FALSE(problems.empty()) << c.name;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.name << ": " << problems[0];
    }
  }
}

// The id given to Saw is the one Key writes, so the edit finds it for alice. Bob never got that
// message, so the same edit gives him no answer.
TEST(SimEditChecks, EditsOfWhatAContactGotAreAnswered) {
  SeenMessages seen;
  seen.Saw("alice", "3EB0A1");
  const Message edit = Parse("editedMessage { message { protocolMessage { " + Key(kAlice, true) +
                             " type: MESSAGE_EDIT editedMessage { conversation: \"new\" } timestampMS: 1 } } }");
  EXPECT_EQ(seen.EchoOfEdit("alice", edit), "echo: edited to new");
  EXPECT_EQ(seen.EchoOfEdit("bob", edit), std::nullopt);
  // Plain text that happens to equal a known id is not an edit, so it is not looked up.
  EXPECT_EQ(seen.EchoOfEdit("alice", Parse("conversation: \"3EB0A1\"")), std::nullopt);
}

}  // namespace
}  // namespace kestrel::sim
