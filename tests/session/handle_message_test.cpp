// Received messages as the host sees them: one table of contents fed as Message events to a logged-in handler,
// and the records each one produces.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <map>

#include "base/crypto.h"
#include "base/format.h"
#include "linked_handler.h"
#include "session/describe_cached_message.h"
#include "session/prepare_reply.h"
#include "test_content.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;
using testing::J;
using testing::Record;
using WAWebProtobufsE2E::Message;

// Follows received messages from a Message event to the text and system records the host gets, and
// to the cache that later replies, reactions, edits and deletions look up. Contents are written as
// protobuf text, turned into events by Event or WithContent, dispatched by Deliver and compared by
// ExpectShown. Order matters within a test: a message must be delivered before another can refer
// to it, and the cache keeps the effect of each case for the next. Secrets for encrypted contents
// have to be stored before their event is delivered.
constexpr char kContact[] = "4915550001@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";
// 2024-03-05 14:07:09 UTC.
constexpr int64_t kTime = 1709647629;

Message Parse(const std::string& text) { return testing::ParseContent(text); }

// The defaults describe a direct message from the contact's device 3, so a case names only what
// differs. Designated initializers must follow the order of these fields.
struct Incoming {
  std::string id;
  std::string chat = kContact;
  std::string sender = "4915550001:3@s.whatsapp.net";
  std::string content;
  bool is_group = false;
};

// The push name and the time are the same for every event; ExpectShown relies on both.
events::Message Event(const Incoming& in) {
  events::Message e;
  e.Info.ID = in.id;
  e.Info.Chat = J(in.chat);
  e.Info.Sender = J(in.sender);
  e.Info.IsGroup = in.is_group;
  e.Info.PushName = "Ann";
  e.Info.Timestamp = types::Timestamp(std::chrono::seconds(kTime));
  e.Message_ = std::make_shared<const Message>(Parse(in.content));
  return e;
}

// The record a message should produce: a "text" record, a "system" record, or none.
struct Shown {
  // The defaults fit a direct text from the contact, with the sender's device number removed. A
  // case that sets only the text therefore also checks that the record lands in the contact's own
  // conversation and is no group message.
  int msgtype = LARK_MESSAGE_TEXT;
  std::string chat = kContact;
  std::string sender = kContact;
  bool is_group = false;
  std::string text;
};

class HandleMessageTest : public testing::LinkedHandlerTest {
 protected:
  // The description of a cached image contains its local time, expected as "05 Mar 24 14:07 UTC".
  // The zone is fixed before the handler exists, so the result does not depend on the machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    LinkedHandlerTest::SetUp();
  }

  // The text and system records that one event adds.
  std::vector<Record> Deliver(const events::Event& event) {
    // Counts the records of every type, because the number is used below as an index into the full
    // list. Only what the event adds after it is looked at, so earlier deliveries in the same test
    // do not disturb the result.
    const size_t before = FakeHost::Get().Records().size();
    h_->client->dispatchEvent(event);
    std::vector<Record> out;
    const auto all = FakeHost::Get().Records();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].msgtype == LARK_MESSAGE_TEXT || all[i].msgtype == LARK_MESSAGE_SYSTEM) out.push_back(all[i]);
    }
    return out;
  }
};

void ExpectShown(const std::vector<Record>& got, const std::vector<Shown>& want, const std::string& name) {
  // A wrong count ends the comparison before got is indexed past its end. An empty want is how a
  // case says that the message shows nothing.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].msgtype, want[i].msgtype) << name;
    EXPECT_EQ(got[i].remoteJid, want[i].chat) << name;
    EXPECT_EQ(got[i].isGroup, want[i].is_group) << name;
    EXPECT_EQ(got[i].text, want[i].text) << name;
    // For system records only the chat, the group flag and the text are compared; the sender, name
    // and time checks below apply to texts.
    if (want[i].msgtype != LARK_MESSAGE_TEXT) continue;
    EXPECT_EQ(got[i].senderJid, want[i].sender) << name;
    EXPECT_FALSE(got[i].isOutgoing) << name;
    EXPECT_EQ(got[i].name, "Ann") << name;
    EXPECT_EQ(got[i].timestamp, kTime) << name;
  }
}

TEST_F(HandleMessageTest, RenderingTable) {
  // Messages the cases refer to, cached first.
  for (const auto& in : {
           Incoming{.id = "TEXT1", .content = R"(conversation: "Lunch at noon?")"},
           Incoming{.id = "TEXT2", .content = R"(conversation: "Dinner at 8?")"},
           Incoming{.id = "TEXT3", .content = R"(conversation: "See you there")"},
           Incoming{.id = "IMG1", .content = R"(imageMessage { mimetype: "image/jpeg" })"},
           Incoming{.id = "POLL1",
           .content = R"(pollCreationMessage { name: "Lunch" options { optionName: "Pizza" } })"},
       }) {
    // The messages take the same path as any received one, and their records are ignored; what
    // counts is that they are in the cache afterwards.
    Deliver(Event(in));
  }
  // The alias holds a "<" so that the mention case also proves that names put into the text are
  // escaped.
  FakeHost::Get().SetAlias(FakeAccount(0), "4915550002@s.whatsapp.net", "Bob <3");

  // Texts are expected as HTML: line breaks become <br>, and special characters are escaped once,
  // also in aliases, reactions and the "&" of the map link. Coordinates have six decimals, so
  // 52.52 shows as 52.520000. A status broadcast arrives with its own chat address and the group
  // flag, but is shown in the author's direct conversation. The settings of a case hold for that
  // case only.
  struct Case {
    std::string name;
    Incoming in;
    std::vector<Shown> want;
    std::map<std::string, bool> settings = {};
  } cases[] = {
      {"plain text is escaped once",
       {.id = "M1", .content = R"(conversation: "<b>Tom & Jerry's \"show\"</b>")"},
       {{.text = "&lt;b&gt;Tom &amp; Jerry&#39;s &#34;show&#34;&lt;/b&gt;"}}},
      {"reply quotes every line",
       {.id = "M2",
        .content = R"(extendedTextMessage { text: "ok" contextInfo { quotedMessage { conversation: "one\ntwo" } } })"},
       {{.text = "&gt; one<br>&gt; two<br>ok"}}},
      {"reply to an extended text, with title and description",
       {.id = "M3", .content = R"(extendedTextMessage { text: "see" title: "Site" description: "About"
                        contextInfo { quotedMessage { extendedTextMessage { text: "link?" } } } })"},
       {{.text = "&gt; link?<br>see<br>Site<br>About"}}},
      {"mention shows the alias",
       {.id = "M4", .content = R"(extendedTextMessage { text: "hi @4915550002"
                        contextInfo { mentionedJID: "4915550002@s.whatsapp.net" } })"},
       {{.text = "hi @Bob &lt;3"}}},
      {"edit",
       {.id = "M5",
        .content =
            R"(protocolMessage { type: MESSAGE_EDIT key { ID: "TEXT2" } editedMessage { conversation: "1 pm" } })"},
       {{.text = "[EDIT] 1 pm"}}},
      {"deletion of a cached message",
       {.id = "M6", .content = R"(protocolMessage { type: REVOKE key { ID: "TEXT3" } })"},
       {{.text = "deleted message „See you there“."}}},
      {"deletion of an unknown message",
       {.id = "M7", .content = R"(protocolMessage { type: REVOKE key { ID: "GONE" } })"},
       {{.text = "deleted unknown message with ID GONE."}}},
      {"reaction",
       {.id = "M8", .content = R"(reactionMessage { key { ID: "TEXT1" } text: "👍" })"},
       {{.text = "reacted with 👍 to message „Lunch at noon?“."}}},
      {"reaction to an image",
       {.id = "M9", .content = R"(reactionMessage { key { ID: "IMG1" } text: "<3" })"},
       {{.text = "reacted with &lt;3 to image from 05 Mar 24 14:07 UTC."}}},
      {"removed reaction",
       {.id = "M10", .content = R"(reactionMessage { key { ID: "TEXT1" } text: "" })"},
       {{.text = "removed their reaction to message „Lunch at noon?“."}}},
      {"poll",
       {.id = "M11",
        .chat = kGroup,
        .content = R"(pollCreationMessageV3 { name: "Where?" options { optionName: "Here" }
                        options { optionName: "There" } options { optionName: "Elsewhere" } selectableOptionsCount: 2 })",
        .is_group = true},
       {{.chat = kGroup,
         .is_group = true,
         .text = "[POLL] Where?<br>1: Here<br>2: There<br>3: Elsewhere<br>One may chose up to 2 answers."}}},
      {"single-answer poll",
       {.id = "M12",
        .content = R"(pollCreationMessage { name: "Q" options { optionName: "A" } selectableOptionsCount: 1 })"},
       {{.text = "[POLL] Q<br>1: A<br>One may chose one answer."}}},
      {"vote in an unknown poll",
       {.id = "M13", .content = R"(pollUpdateMessage { pollCreationMessageKey { ID: "POLL404" } })"},
       {{.text = "voted in a poll, but this plug-in failed to keep track of the poll."}}},
      {"vote whose secret is unknown shows nothing",
       {.id = "M14",
        .content =
            R"(pollUpdateMessage { pollCreationMessageKey { ID: "POLL1" } vote { encPayload: "x" encIV: "y" } })"},
       {}},
      {"location",
       {.id = "M15", .content = R"(locationMessage { degreesLatitude: 52.52 degreesLongitude: 13.405 name: "Tor" })"},
       {{.text = "[LOCATION] Tor<br>52.520000, 13.405000<br>"
                 "https://www.openstreetmap.org/?mlat=52.520000&amp;mlon=13.405000"}}},
      {"contact",
       {.id = "M16", .content = R"(contactMessage { vcard: "BEGIN:VCARD\r\nFN:Ann <B>\r\nTEL:+49 1\r\nEND:VCARD" })"},
       {{.text = "[CONTACT] Ann &lt;B&gt;<br>+49 1"}}},
      {"contact list",
       {.id = "M17", .content = R"(contactsArrayMessage { contacts { displayName: "A" vcard: "TEL:1" }
                        contacts { vcard: "FN:B" } })"},
       {{.text = "[CONTACT] A<br>1<br>[CONTACT] B"}}},
      {"status broadcast in the author's conversation",
       {.id = "M18", .chat = "status@broadcast", .content = R"(conversation: "on holiday")", .is_group = true},
       {{.text = "[STATUS] on holiday"}}},
      {"status broadcast ignored",
       {.id = "M19", .chat = "status@broadcast", .content = R"(conversation: "on holiday")"},
       {},
       {{"ignore-status-broadcast", true}}},
      {"channel ignored by default",
       {.id = "M20", .chat = "120363000000000002@newsletter", .content = R"(conversation: "news")"},
       {}},
      {"channel shown when asked",
       {.id = "M21",
        .chat = "120363000000000002@newsletter",
        .sender = "120363000000000002@newsletter",
        .content = R"(conversation: "news")"},
       {{.chat = "120363000000000002@newsletter", .sender = "120363000000000002@newsletter", .text = "news"}},
       {{"ignore-newsletters", false}}},
      {"group message under its author",
       {.id = "M22", .chat = kGroup, .content = R"(conversation: "hi all")", .is_group = true},
       {{.chat = kGroup, .is_group = true, .text = "hi all"}}},
      {"secret-encrypted message that cannot be decrypted",
       {.id = "M23",
        .content = R"(secretEncryptedMessage { targetMessageKey { ID: "TEXT1" } encPayload: "0123456789abcdef0123"
                        encIV: "0123456789ab" })"},
       {{.msgtype = LARK_MESSAGE_SYSTEM, .text = "Explicitly decrypting secret message failed."}}},
      {"sender key distribution shows nothing",
       {.id = "M24", .content = R"(senderKeyDistributionMessage { groupID: "g" } conversation: "x")"},
       {}},
  };
  for (const auto& c : cases) {
    for (const auto& [key, value] : c.settings) FakeHost::Get().SetSetting(FakeAccount(0), key, value);
    ExpectShown(Deliver(Event(c.in)), c.want, c.name);
    // The setting is not removed but turned to its opposite, which equals the default only because
    // each case sets a flag against its default: newsletters are ignored without a setting, status
    // broadcasts are not. A case that sets a flag to its default would leave it changed for the
    // cases after it.
    for (const auto& [key, value] : c.settings) FakeHost::Get().SetSetting(FakeAccount(0), key, !value);
  }
  // Several cases expect no record at all, which any early exit would also give. The log lines
  // prove that each message was dropped for the intended reason.
  EXPECT_TRUE(Logged("Failed to decrypt poll vote: "));
  EXPECT_TRUE(Logged("Ignoring SenderKeyDistributionMessage."));
  EXPECT_TRUE(Logged("Ignoring channel (newsletter) message."));
  EXPECT_TRUE(Logged("Ignoring status broadcast."));
  // Nothing after the distribution message's stop is cached. An edit gives the edited message its new text and a
  // deletion removes it; neither is an entry itself.
  EXPECT_EQ(describe_cached_message(*h_, "M24"), "unknown message with ID M24");
  // M5 named TEXT2 in its key, so the cached "Dinner at 8?" now reads "1 pm" under the old ID.
  EXPECT_EQ(describe_cached_message(*h_, "TEXT2"), "message „1 pm“");
  EXPECT_EQ(describe_cached_message(*h_, "M5"), "unknown message with ID M5");
  EXPECT_EQ(describe_cached_message(*h_, "TEXT3"), "unknown message with ID TEXT3");
  EXPECT_EQ(describe_cached_message(*h_, "M6"), "unknown message with ID M6");
}

TEST_F(HandleMessageTest, TheCacheFollowsEditsAndDeletionsOfTheirAuthor) {
  constexpr char kBob[] = "4915550002:1@s.whatsapp.net";
  constexpr char kOwnPhone[] = "4915112345678:0@s.whatsapp.net";
  Deliver(Event({.id = "A1", .content = R"(conversation: "Lunch at noon?")"}));
  Deliver(
      Event({.id = "G1", .chat = kGroup, .content = R"(extendedTextMessage { text: "Pizza?" })", .is_group = true}));
  Deliver(Event({.id = "G2", .chat = kGroup, .content = R"(conversation: "Soup?")", .is_group = true}));
  // One of the user's own messages, as a send caches it.
  Message own_text = Parse(R"(conversation: "on my way")");
  // The cached message has a lid address as its sender, while the edit further down comes from the
  // user's phone number. The two addresses do not match, so the edit can be tied to this message
  // only by IsFromMe, which both carry.
  types::MessageSource own_source;
  own_source.Chat = J(kContact);
  own_source.Sender = J("777:3@lid");
  own_source.IsFromMe = true;
  h_->cachedMessages.Add(own_text, "OWN1", LocalTime(types::Timestamp(std::chrono::seconds(kTime))), J(kContact),
                         J("777:3@lid"), own_source, 100);

  // The text goes into the protobuf text as it is, so it must not contain quotes or backslashes.
  auto edit = [](const char* id, const char* text) {
    return Sprintf(R"(protocolMessage { type: MESSAGE_EDIT key { ID: "%s" } editedMessage { conversation: "%s" } })",
                   id, text);
  };
  auto revoke = [](const char* id) { return Sprintf(R"(protocolMessage { type: REVOKE key { ID: "%s" } })", id); };
  auto own_edit = Event({.id = "E5", .sender = kOwnPhone, .content = edit("OWN1", "late, sorry")});
  // Incoming has no field for this flag, so it is set on the finished event. The contact's edit of
  // the same message lacks it and must be turned away.
  own_edit.Info.IsFromMe = true;
  // The cases build on each other and must keep their order. A1 reads "Lunch at one?" after the
  // first case and must still do so after the edit from the group. OWN1 keeps the phone's text
  // when the contact tries to change it, and G2 survives Bob's edit and deletion before its author
  // deletes it.
  struct Case {
    std::string name;
    events::Message event;
    std::string id;         // the entry the change names
    std::string described;  // how it is described afterwards
  } cases[] = {
      {"the author's edit", Event({.id = "E1", .content = edit("A1", "Lunch at one?")}), "A1",
       "message „Lunch at one?“"},
      {"an edit keeps the extended text's field",
       Event({.id = "E2",
              .chat = kGroup,
              .content = R"(protocolMessage { type: MESSAGE_EDIT key { ID: "G1" }
                            editedMessage { extendedTextMessage { text: "Pasta?" } } })",
              .is_group = true}),
       "G1", "message „Pasta?“"},
      {"someone else's edit in the group changes nothing",
       Event({.id = "E3", .chat = kGroup, .sender = kBob, .content = edit("G2", "Bob was here"), .is_group = true}),
       "G2", "message „Soup?“"},
      {"an edit from another chat changes nothing",
       Event({.id = "E4", .chat = kGroup, .content = edit("A1", "x"), .is_group = true}), "A1",
       "message „Lunch at one?“"},
      {"the own phone edits an own message", own_edit, "OWN1", "message „late, sorry“"},
      {"a contact's edit of an own message changes nothing", Event({.id = "E6", .content = edit("OWN1", "mine now")}),
       "OWN1", "message „late, sorry“"},
      {"someone else's deletion changes nothing",
       Event({.id = "D1", .chat = kGroup, .sender = kBob, .content = revoke("G2"), .is_group = true}), "G2",
       "message „Soup?“"},
      {"the author's deletion", Event({.id = "D2", .chat = kGroup, .content = revoke("G2"), .is_group = true}), "G2",
       "unknown message with ID G2"},
  };
  for (const auto& c : cases) {
    Deliver(c.event);
    EXPECT_EQ(describe_cached_message(*h_, c.id), c.described) << c.name;
    // The edit or deletion must not become an entry under its own ID, whether it was applied or
    // ignored.
    EXPECT_EQ(describe_cached_message(*h_, c.event.Info.ID), "unknown message with ID " + c.event.Info.ID) << c.name;
  }
  EXPECT_TRUE(Logged("Ignoring edit of message G2 by another author or in another chat."));

  // A reply to the edited message quotes its new text.
  const PreparedReply reply = prepare_reply(*h_, J(kContact), "?r A1 sure");
  // Stops the test when nothing was found, since the next line reads the value.
  ASSERT_TRUE(reply.quoted.has_value());
  EXPECT_EQ(reply.quoted->Message.conversation(), "Lunch at one?");
  // The only group message about soup was G2, which its author deleted above, so a search for that
  // word must find nothing to quote.
  EXPECT_FALSE(prepare_reply(*h_, J(kGroup), "?r Soup fine").quoted.has_value());
}

TEST_F(HandleMessageTest, LIDAddressesShowAsTheirPhoneNumbers) {
  // The mapping has to be known before the message arrives. The expectation below names only the
  // text because the default chat and sender of Shown are the phone number that 777@lid stands
  // for.
  ASSERT_TRUE(h_->client->Store->LIDs->PutLIDMapping(Context(), J("777@lid"), J(kContact)));
  ExpectShown(Deliver(Event({.id = "L1", .chat = "777@lid", .sender = "777:2@lid", .content = "conversation: \"hi\""})),
              {{.text = "hi"}}, "lid");
  const auto entries = h_->cachedMessages.Entries();
  ASSERT_FALSE(entries.empty());
  // The entry's own chat is the phone number, so later lookups by conversation find it whichever
  // address the message came with.
  EXPECT_EQ(entries.back().Chat, J(kContact));
  // The cache keeps the source as it was received.
  EXPECT_EQ(entries.back().Source.Chat, J("777@lid"));
}

TEST_F(HandleMessageTest, CacheKeepsPollHashesAndHonoursItsSize) {
  // With room for two, P1 is pushed out when P3 arrives.
  FakeHost::Get().SetSetting(FakeAccount(0), "message-cache-size", 2);
  Deliver(Event({.id = "P1", .content = R"(pollCreationMessage { name: "Q" options { optionName: "A" } })"}));
  Deliver(Event({.id = "P2", .content = "conversation: \"two\""}));
  Deliver(Event({.id = "P3", .content = "conversation: \"three\""}));
  // A reaction refers to a cached message but is not cached itself. If it were, P2 would be gone
  // and the entries would be P3 and R1.
  Deliver(Event({.id = "R1", .content = R"(reactionMessage { key { ID: "P2" } text: "x" })"}));
  const auto entries = h_->cachedMessages.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Entries are listed from the oldest to the newest.
  EXPECT_EQ(entries[0].ID, "P2");
  EXPECT_EQ(entries[1].ID, "P3");

  FakeHost::Get().SetSetting(FakeAccount(0), "message-cache-size", 5);
  Deliver(Event({.id = "P4", .content = R"(pollCreationMessage { name: "Q" options { optionName: "A" } })"}));
  const auto poll = h_->cachedMessages.FindByID("P4");
  ASSERT_TRUE(poll);
  // The poll was delivered without an option hash, so the cache filled it in: the SHA-256 of the
  // option name "A" in upper-case hex. A vote names its options only by hash, so without this a
  // later vote could not be turned back into names.
  EXPECT_EQ(poll->Message.pollcreationmessage().options(0).optionhash(),
            "559AEAD08264D5795D3909718CDD05ABD49572E84FE55590EEF31A88A08FDFFD");
}

// What the contact sends about a message of its own: the message's key and a payload sealed under its secret, by
// the simulated service's own code.
struct SealedReference {
  WACommon::MessageKey key;
  std::string payload, iv;
};

// The key names the contact's chat and the message ID given in use, so the reference and the
// sealed payload belong to the same message. Failure is reported with EXPECT because an ASSERT
// cannot leave a function that returns a value; the caller then gets an empty payload, which will
// not open.
SealedReference Seal(const Bytes& secret, const sim::SecretUse& use, const google::protobuf::MessageLite& plain) {
  SealedReference out;
  out.key.set_remotejid(kContact);
  out.key.set_id(use.msg_id);
  auto sealed = sim::SealWithSecret(secret, use, AsBytes(plain.SerializeAsString()));
  EXPECT_TRUE(sealed);
  if (sealed) {
    out.payload = std::string(AsText(sealed->payload));
    out.iv = std::string(AsText(sealed->iv));
  }
  return out;
}

// For contents with sealed bytes, which are set on the message object instead of being written as
// protobuf text. The event is first made with empty content, which is then replaced; ID, sender
// and time stay those of a direct message.
events::Message WithContent(const std::string& id, const Message& content) {
  auto e = Event({.id = id, .content = ""});
  e.Message_ = std::make_shared<const Message>(content);
  return e;
}

TEST_F(HandleMessageTest, SecretsOpenVotesAndSecretEncryptedMessages) {
  const Bytes secret(32, 0x5a);
  auto& secrets = *h_->client->Store->MsgSecrets;
  // Secrets are stored by chat, sender and message ID. Both addresses are the contact's bare one,
  // although the events come from its device 3, so the handler has to drop the device number
  // before it looks a secret up.
  ASSERT_TRUE(secrets.PutMessageSecret(Context(), J(kContact), J(kContact), "POLL9", secret));
  ASSERT_TRUE(secrets.PutMessageSecret(Context(), J(kContact), J(kContact), "TEXT9", secret));
  // The poll is delivered first so that its name and options are cached; the vote brings only
  // hashes.
  Deliver(Event({.id = "POLL9", .content = R"(pollCreationMessageV3 { name: "Lunch" options { optionName: "Pizza" }
                                 options { optionName: "Soup" } })"}));

  WAWebProtobufsE2E::PollVoteMessage vote;
  // The poll lists Pizza before Soup and the vote has them the other way round. The expected text
  // says "Soup" and "Pizza", so the order of the vote is the one shown.
  for (const char* option : {"Soup", "Pizza"}) {
    const auto hash = crypto::Sha256(AsBytes(option));
    // A vote carries the 32 raw bytes of each hash, while the cached poll keeps them as hex text,
    // so the two have to be brought to one form before they are compared.
    vote.add_selectedoptions(std::string(AsText(*hash)));
  }
  // The handler sees only the event, so it has to arrive at the same use, message ID and addresses
  // as given here, or the payload will not open.
  const auto sealed_vote = Seal(secret, {"Poll Vote", "POLL9", kContact, kContact, true}, vote);
  Message vote_content;
  auto* update = vote_content.mutable_pollupdatemessage();
  *update->mutable_pollcreationmessagekey() = sealed_vote.key;
  update->mutable_vote()->set_encpayload(sealed_vote.payload);
  update->mutable_vote()->set_enciv(sealed_vote.iv);
  ExpectShown(Deliver(WithContent("V1", vote_content)), {{.text = "voted in poll „Lunch“ for „Soup“ and „Pizza“."}},
              "vote");

  Message hidden;
  hidden.set_conversation("the <real> text");
  // TEXT9 was never delivered; its stored secret is enough to open the payload. The use string
  // differs from that of a vote and fits the type MESSAGE_EDIT set below.
  const auto sealed_text = Seal(secret, {"Message Edit", "TEXT9", kContact, kContact, false}, hidden);
  Message secret_content;
  auto* sem = secret_content.mutable_secretencryptedmessage();
  *sem->mutable_targetmessagekey() = sealed_text.key;
  sem->set_secretenctype(WAWebProtobufsE2E::SecretEncryptedMessage::MESSAGE_EDIT);
  sem->set_encpayload(sealed_text.payload);
  sem->set_enciv(sealed_text.iv);
  // The text is escaped after it is decrypted, and it is shown without the "[EDIT]" mark that an
  // ordinary edit gets.
  ExpectShown(Deliver(WithContent("S1", secret_content)), {{.text = "the &lt;real&gt; text"}}, "secret-encrypted");
}

}  // namespace
}  // namespace kestrel::session
