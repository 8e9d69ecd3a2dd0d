// Receiving over the simulated service: what the events carry, and what the
// service is told, for good messages and for every kind of bad one.
#include "tests/protocol/receive/receive_fixture.h"

#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/e2e/signal_store.h"
#include "protocol/receive/shown.h"
#include "protocol/receive/unpad.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::receive {
namespace {

using binary::Node;
using sim::StanzaFault;
using sim::TextMessage;
using sim::WriteOptions;

// Every event of type T whose info has this message ID.
template <class T>
std::vector<T> EventsFor(sim::EventLog& log, const std::string& id) {
  std::vector<T> out;
  // WaitFor counts from 1, and a wait of zero is enough because Count has already reported the
  // event. Count is read again on each turn, so an event that arrives during the loop is still
  // picked up. The result keeps the order of the log.
  for (size_t i = 1; i <= log.Count<T>(); ++i) {
    auto e = log.WaitFor<T>(i, std::chrono::milliseconds(0));
    if (e && e->Info.ID == id) out.push_back(*e);
  }
  return out;
}

// Polls until the first event for the ID is there. A timeout adds a failure but does not stop the
// test, so callers must check the result before they dereference it.
template <class T>
std::optional<T> WaitEventFor(sim::EventLog& log, const std::string& id) {
  std::optional<T> out;
  sim::Eventually([&] {
    auto all = EventsFor<T>(log, id);
    if (!all.empty()) out = all.front();
    return out.has_value();
  });
  if (!out) ADD_FAILURE() << "no " << T::kTypeName << " for " << id;
  return out;
}

// The ID can be set so that two faulty stanzas count as copies of one message; the retry test
// needs that to see the count go up.
WriteOptions Faulty(StanzaFault fault, std::string id = "") {
  WriteOptions o;
  o.id = std::move(id);
  o.fault = fault;
  return o;
}

std::string Id(const Node& stanza) { return sim::AttrText(stanza, "id"); }

class Receiving : public ReceiveFixture {};

// Follows one session through its two forms. Alice writes "pkmsg" as long as she has read nothing
// from the companion, so the second text still has that type; after the companion's reply the
// third one is a plain "msg".
TEST_F(Receiving, OneToOneTextsArriveWithTheirInfoAndAreConfirmed) {
  const std::vector<std::pair<std::string, std::string>> want_types = {{"first", "pkmsg"}, {"second", "pkmsg"}};
  for (const auto& [text, type] : want_types) {
    auto stanza = writer->Direct(*alice, TextMessage(text));
    ASSERT_TRUE(stanza) << stanza.error().Message();
    EXPECT_EQ(sim::AttrText(stanza->GetChildren().at(0), "type"), type);
    auto receipt = DeliverAndWait(*stanza, "receipt");
    ASSERT_TRUE(receipt);
    // Nobody set the account available: receipts go out as inactive.
    EXPECT_EQ(sim::CheckDeliveryReceipt(*receipt, *stanza, "inactive"), std::vector<std::string>{});
    auto msg = WaitEventFor<events::Message>(h.events, Id(*stanza));
    ASSERT_TRUE(msg);
    EXPECT_EQ(TextOf(*msg), text);
    EXPECT_EQ(msg->Info.Chat.String(), "15550002222@s.whatsapp.net");
    EXPECT_EQ(msg->Info.Sender.String(), "15550002222@s.whatsapp.net");
    EXPECT_EQ(msg->Info.PushName, "Alice Example");
    EXPECT_EQ(msg->Info.StanzaTag, "message");
    EXPECT_FALSE(msg->Info.IsFromMe);
    EXPECT_FALSE(msg->Info.IsGroup);
  }

  // The companion answers; from then on alice writes normal messages.
  {
    // This store is opened on the client's own device, so it finds the session that receiving
    // alice's messages has just set up. Without those earlier deliveries there would be no session
    // to encrypt with.
    auto own = e2e::SignalStore::New(*h.device, Context());
    ASSERT_TRUE(own);
    auto reply = e2e::EncryptMessage(*own, alice->jid().SignalAddress(), AsBytes("hi alice"));
    ASSERT_TRUE(reply) << reply.error().Message();
    const auto self = companion.SignalAddress();
    // Reading the reply is what moves alice's session on: it shows her that the companion has the
    // session, and her next message drops the prekey part.
    ASSERT_TRUE(alice->Decrypt(self.Name, self.DeviceID, reply->Type, reply->Data));
  }
  auto third = writer->Direct(*alice, TextMessage("third"));
  ASSERT_TRUE(third);
  EXPECT_EQ(sim::AttrText(third->GetChildren().at(0), "type"), "msg");
  ASSERT_TRUE(DeliverAndWait(*third, "receipt"));
  auto msg = WaitEventFor<events::Message>(h.events, Id(*third));
  ASSERT_TRUE(msg);
  EXPECT_EQ(TextOf(*msg), "third");

  // The push name that came along was stored.
  auto name = h.events.WaitFor<events::PushName>();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->JID.String(), "15550002222@s.whatsapp.net");
  EXPECT_EQ(name->NewPushName, "Alice Example");
}

// The first message brings the sender key along, the second relies on the client having kept it.
TEST_F(Receiving, GroupMessagesUseTheSendersKey) {
  const types::JID group = J("120363000000000001@g.us");
  auto first = writer->Group(*bob, group, TextMessage("hello group"), true);
  ASSERT_TRUE(first) << first.error().Message();
  auto receipt = DeliverAndWait(*first, "receipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(sim::CheckDeliveryReceipt(*receipt, *first, "inactive"), std::vector<std::string>{});
  // One event per payload: the distribution, then the text.
  ASSERT_TRUE(sim::Eventually([&] { return EventsFor<events::Message>(h.events, Id(*first)).size() == 2; }));
  // The order matters: the distribution has to be processed before the text that is encrypted with
  // its key, and the events come out in the same order.
  auto both = EventsFor<events::Message>(h.events, Id(*first));
  EXPECT_TRUE(both[0].Message_->has_senderkeydistributionmessage());
  auto msg = std::optional<events::Message>(both[1]);
  EXPECT_EQ(TextOf(*msg), "hello group");
  EXPECT_TRUE(msg->Info.IsGroup);
  EXPECT_EQ(msg->Info.Chat, group);
  EXPECT_EQ(msg->Info.Sender, bob->jid());

  // The sender key is stored: the next one comes as a sender-key message alone.
  auto second = writer->Group(*bob, group, TextMessage("again"), false);
  ASSERT_TRUE(second);
  // A single child means that no distribution was sent along, so the text can only be read with
  // the key stored from the first message.
  ASSERT_EQ(second->GetChildren().size(), 1u);
  ASSERT_TRUE(DeliverAndWait(*second, "receipt"));
  auto again = WaitEventFor<events::Message>(h.events, Id(*second));
  ASSERT_TRUE(again);
  EXPECT_EQ(TextOf(*again), "again");
}

TEST_F(Receiving, AMessageTypedOnTheOwnPhoneIsFromMe) {
  auto phone = NewContact("15551230000@s.whatsapp.net", "Me");
  ASSERT_TRUE(phone);
  auto stanza = writer->FromOwnPhone(*phone, alice->jid(), TextMessage("sent from the phone"));
  ASSERT_TRUE(stanza) << stanza.error().Message();
  auto receipt = DeliverAndWait(*stanza, "receipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(sim::CheckDeliveryReceipt(*receipt, *stanza, "sender"), std::vector<std::string>{});
  auto msg = WaitEventFor<events::Message>(h.events, Id(*stanza));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->Info.IsFromMe);
  // The stanza comes from the account itself, so the chat has to be taken from the destination
  // inside the message, not from the sender.
  EXPECT_EQ(msg->Info.Chat, alice->jid());
  ASSERT_TRUE(msg->Info.DeviceSentMeta);
  EXPECT_EQ(msg->Info.DeviceSentMeta->DestinationJID, "15550002222@s.whatsapp.net");
  // TextOf reads the outermost message, so this holds only if the client has unwrapped the
  // device-sent envelope before raising the event.
  EXPECT_EQ(TextOf(*msg), "sent from the phone");
}

// Runs once for each session form: round 0 sends a "pkmsg", round 1 first lets alice read a reply
// so that she sends a "msg". In both, the copy uses a message key that is already spent, and the
// client must confirm it again rather than report a failure or ask for a retry.
TEST_F(Receiving, AReplayedCiphertextIsShownOnce) {
  for (int established = 0; established < 2; ++established) {
    SCOPED_TRACE(established ? "msg" : "pkmsg");
    if (established) {
      auto own = e2e::SignalStore::New(*h.device, Context());
      ASSERT_TRUE(own);
      auto reply = e2e::EncryptMessage(*own, alice->jid().SignalAddress(), AsBytes("ok"));
      ASSERT_TRUE(reply);
      ASSERT_TRUE(alice->Decrypt(companion.SignalAddressUser(), companion.Device, reply->Type, reply->Data));
    }
    auto stanza = writer->Direct(*alice, TextMessage("only once"));
    ASSERT_TRUE(stanza);
    ASSERT_TRUE(DeliverAndWait(*stanza, "receipt"));
    // Goes straight to the router instead of through the mailbox, with the same ID and the same
    // ciphertext.
    ASSERT_TRUE(h.router->Push(*stanza));
    // The count covers both deliveries, so 2 means that the copy got a receipt of its own. Only
    // then is it meaningful to check that no further event was raised.
    ASSERT_TRUE(WaitFor("receipt", *stanza, 2));
    EXPECT_EQ(EventsFor<events::Message>(h.events, Id(*stanza)).size(), 1u);
    EXPECT_TRUE(EventsFor<events::UndecryptableMessage>(h.events, Id(*stanza)).empty());
  }
}

// The client holds a session and an identity for this number when a message under another identity
// key arrives. It must take over the new key and open the message, and also tell the application.
TEST_F(Receiving, ANewIdentityOfAContactIsAcceptedAndAnnounced) {
  auto first = writer->Direct(*alice, TextMessage("before"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(DeliverAndWait(*first, "receipt"));
  // The contact reinstalled: same number, new identity key.
  auto reinstalled = NewContact("15550002222@s.whatsapp.net", "Alice Example");
  ASSERT_TRUE(reinstalled);
  auto second = writer->Direct(*reinstalled, TextMessage("after"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(DeliverAndWait(*second, "receipt"));
  auto msg = WaitEventFor<events::Message>(h.events, Id(*second));
  ASSERT_TRUE(msg);
  EXPECT_EQ(TextOf(*msg), "after");
  auto change = h.events.WaitFor<events::IdentityChange>();
  ASSERT_TRUE(change);
  // No notification was pushed in this test; the client learned of the change from the message
  // itself, which is what the flag says.
  EXPECT_TRUE(change->Implicit);
  EXPECT_EQ(change->JID.String(), "15550002222@s.whatsapp.net");
}

// The retry count belongs to the message ID. Two garbled stanzas with one ID give counts 1 and 2,
// and keys are added from 2 on, so that the sender can build a new session if a plain resend did
// not help.
TEST_F(Receiving, RetryReceiptsCarryFreshKeysFromTheSecondOn) {
  const std::string id = sim::NewStanzaID();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    auto stanza = writer->Direct(*alice, TextMessage("garbled"), Faulty(StanzaFault::kCorruptCiphertext, id));
    ASSERT_TRUE(stanza);
    ASSERT_TRUE(mailbox->Deliver(*stanza));
    auto retry = WaitFor("receipt", *stanza, static_cast<size_t>(n));
    ASSERT_TRUE(retry);
    EXPECT_EQ(sim::AttrText(*retry, "type"), "retry");
    EXPECT_EQ(sim::AttrText(*retry, "to"), "15550002222@s.whatsapp.net");
    const Node* r = retry->FindChildByTag({"retry"});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(sim::AttrText(*r, "count"), std::to_string(n));
    EXPECT_EQ(sim::AttrText(*r, "id"), id);
    EXPECT_EQ(sim::AttrText(*r, "v"), "1");
    EXPECT_EQ(sim::AttrText(*r, "t"), sim::AttrText(*stanza, "t"));
    const Node* reg = retry->FindChildByTag({"registration"});
    ASSERT_NE(reg, nullptr);
    // The registration ID travels as four raw bytes, not as decimal text like the count.
    EXPECT_EQ(std::get<Bytes>(reg->Content).size(), 4u);
    const Node* keys = retry->FindChildByTag({"keys"});
    if (n == 1) {
      EXPECT_EQ(keys, nullptr);
    } else {
      ASSERT_NE(keys, nullptr);
      std::vector<std::string> tags;
      for (const auto& k : keys->GetChildren()) tags.push_back(k.Tag);
      // The order of these children is part of the check, not just their presence.
      EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    }
    // Next to each retry receipt the stanza also gets an ack without an error code.
    auto ack = WaitFor("ack", *stanza, static_cast<size_t>(n));
    ASSERT_TRUE(ack);
    EXPECT_EQ(sim::CheckAck(*ack, *stanza, 0), std::vector<std::string>{});
  }
  EXPECT_EQ(receiver->RetryReceiptsSent(id), 2);

  // A copy the sender already retried twice starts at retry 3, with keys; after the fourth nothing more goes out.
  auto counted = writer->Direct(*alice, TextMessage("garbled"), Faulty(StanzaFault::kCorruptCiphertext));
  ASSERT_TRUE(counted);
  // The count the sender put on the payload is the starting point: 2 gives retry 3 for the first
  // copy and 4 for the second, while the third copy gets no retry receipt. That makes three acks
  // but two receipts.
  std::get<binary::Nodes>(counted->Content).at(0).Attrs["count"] = std::string("2");
  ASSERT_TRUE(mailbox->Deliver(*counted));
  auto third = WaitFor("receipt", *counted);
  ASSERT_TRUE(third);
  EXPECT_EQ(sim::AttrText(*third->FindChildByTag({"retry"}), "count"), "3");
  EXPECT_NE(third->FindChildByTag({"keys"}), nullptr);
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(h.router->Push(*counted));
  // Every copy is acked, even the one that gets no retry receipt, so the third ack shows that the
  // last copy has been dealt with before the receipts are counted.
  ASSERT_TRUE(WaitFor("ack", *counted, 3));
  EXPECT_EQ(sim::ClientNodesFor(*h.router, "receipt", *counted).size(), 2u);
}

TEST_F(Receiving, ABotReplyOpensWithTheSecretOfTheMessageItAnswers) {
  const types::JID bot = J("1807055946647697@bot");
  const types::JID own = companion.ToNonAD();
  const Bytes secret(32, 7);
  // The secret is filed under chat, sender and message ID. The reply's meta node names the same ID
  // and sender, and its "from" the same chat; if one of them differed, the client would not find
  // the secret.
  ASSERT_TRUE(h.device->MsgSecrets->PutMessageSecret(Context(), bot, own, "ASKED", secret));
  // Builds a bot reply sealed with the given secret. The key comes from that secret through
  // BotSecretOf, and the sealing is bound to the reply's own ID and both JIDs, so the ID must be
  // the same in the use and in the stanza.
  auto reply = [&](const std::string& id, ByteView with_secret) {
    std::string plain;
    TextMessage("bot says hi").SerializeToString(&plain);
    sim::SecretUse use{"", id, own.String(), bot.String(), true};
    auto sealed = *sim::SealWithSecret(sim::BotSecretOf(with_secret), use, AsBytes(plain));
    WAWebProtobufsE2E::MessageSecretMessage msg;
    msg.set_encpayload(std::string(sealed.payload.begin(), sealed.payload.end()));
    msg.set_enciv(std::string(sealed.iv.begin(), sealed.iv.end()));
    std::string bytes;
    msg.SerializeToString(&bytes);
    return Node{
        "message",
        {{"from", bot}, {"id", id}, {"t", std::string("1700000000")}, {"type", std::string("text")}},
        binary::Nodes{
            Node{"meta", {{"target_id", std::string("ASKED")}, {"target_sender_jid", own}}, {}},
            Node{"enc", {{"type", std::string("msmsg")}, {"v", std::string("2")}}, Bytes(bytes.begin(), bytes.end())}}};
  };
  auto good = reply("BOTREPLY1", secret);
  ASSERT_TRUE(DeliverAndWait(good, "receipt"));
  auto msg = WaitEventFor<events::Message>(h.events, "BOTREPLY1");
  ASSERT_TRUE(msg);
  EXPECT_EQ(TextOf(*msg), "bot says hi");
  EXPECT_EQ(msg->Info.Chat, bot);

  // Sealed with another secret: undecryptable, answered with the bot code and no retry receipt.
  auto bad = reply("BOTREPLY2", Bytes(32, 8));
  auto ack = DeliverAndWait(bad, "ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(sim::CheckAck(*ack, bad, kAckUndecryptableBot), std::vector<std::string>{});
  // The ack alone does not prove that no receipt follows. Settle sends a marker through the same
  // queue and worker, so a receipt for the bad reply would be in by the time it returns.
  Settle();
  EXPECT_TRUE(sim::ClientNodesFor(*h.router, "receipt", bad).empty());
  EXPECT_EQ(EventsFor<events::UndecryptableMessage>(h.events, "BOTREPLY2").size(), 1u);
}

// What the client answers to a stanza and which event it raises.
enum class Raised { kNothing, kMessage, kUndecryptable, kUnavailable, kTooLarge };
// One row of the table in FaultsGetTheirAnswer. The defaults describe an answer without error
// code, retry or event, so a row lists only what goes beyond that. retry_keys is looked at only
// when retry_receipt is set.
struct FaultCase {
  const char* name;
  std::function<Result<Node>(sim::SimWriter&, sim::SimContact&)> stanza;
  std::string answer;  // "receipt" or "ack"
  int ack_code = 0;
  bool retry_receipt = false;
  bool retry_keys = false;
  Raised raised = Raised::kNothing;
};

// Each row builds one stanza, which is delivered and then checked for three things: the kind of
// answer and its code, a retry receipt with or without keys, and the event raised. A plain receipt
// and an ack exclude each other, while a retry receipt comes together with an ack.
TEST_F(Receiving, FaultsGetTheirAnswer) {
  const types::JID group = J("120363000000000002@g.us");
  // The inner lambda takes the fault by value because the row keeps it after this call has
  // returned.
  auto direct = [](StanzaFault f) {
    return [f](sim::SimWriter& w, sim::SimContact& c) { return w.Direct(c, TextMessage("x"), Faulty(f)); };
  };
  // Code 0 stands for an ack without error. Failed decryption is acked that way and asks for a
  // retry, whereas a payload that decrypts but cannot be used gets an error code and no retry,
  // since a resend would bring the same content. The oversized text has 5 << 20 = 5242880
  // characters.
  const std::vector<FaultCase> cases = {
      {"corrupt ciphertext", direct(StanzaFault::kCorruptCiphertext), "ack", 0, true, false, Raised::kUndecryptable},
      {"bad padding", direct(StanzaFault::kBadPadding), "ack", 0, true, false, Raised::kUndecryptable},
      {"undecodable payload", direct(StanzaFault::kUndecodablePayload), "ack", kAckUndecodable},
      // It decrypted: no retry receipt, and an event so that the user hears of it.
      {"plaintext over the size bound",
       [](sim::SimWriter& w, sim::SimContact& c) { return w.Direct(c, TextMessage(std::string(5 << 20, 'x'))); }, "ack",
       kAckUndecodable, false, false, Raised::kTooLarge},
      {"unknown enc type", direct(StanzaFault::kUnknownEncType), "receipt"},
      {"unknown enc version", direct(StanzaFault::kUnknownEncVersion), "receipt"},
      {"skmsg without a sender key",
       [group](sim::SimWriter& w, sim::SimContact& c) { return w.GroupWithoutSenderKey(c, group, TextMessage("x")); },
       "ack", 0, true, true, Raised::kUnavailable},
      {"group stanza without participant",
       [group](sim::SimWriter& w, sim::SimContact& c) -> Result<Node> {
         // The stanza is built correctly and then loses the attribute that names its sender. A
         // failed build is returned untouched, so that the loop can report its error.
         auto s = w.Group(c, group, TextMessage("x"), true);
         if (s) s->Attrs.erase("participant");
         return s;
       },
       "ack", kAckUnparsable},
      {"no encrypted payload",
       [](sim::SimWriter& w, sim::SimContact& c) -> Result<Node> {
         auto s = w.Direct(c, TextMessage("x"));
         // Replaces all children, so the encrypted payload is gone and just a meta node is left.
         if (s) s->Content = binary::Nodes{Node{"meta", {}, {}}};
         return s;
       },
       "ack", kAckNoEncryptedPayload},
      {"channel post in plaintext",
       [](sim::SimWriter&, sim::SimContact&) -> Result<Node> {
         // A channel post is not encrypted: the serialized message goes into a "plaintext" node as
         // it is, with no use of the writer or the contact.
         std::string bytes;
         TextMessage("news").SerializeToString(&bytes);
         return Node{"message",
                     {{"from", J("120363999@newsletter")},
                      {"id", sim::NewStanzaID()},
                      {"t", std::string("1700000000")},
                      {"type", std::string("text")}},
                     binary::Nodes{Node{"plaintext", {}, Bytes(bytes.begin(), bytes.end())}}};
       },
       "ack", 0, false, false, Raised::kMessage},
      {"view-once the companion cannot read",
       [](sim::SimWriter& w, sim::SimContact& c) -> Result<Node> { return w.ViewOnceUnavailable(c); }, "ack", 0, false,
       false, Raised::kUnavailable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new number, from 15550001000 for row 0 upwards, so that no session, sender
    // key or retry count of one row changes the outcome of the next.
    auto contact = NewContact("1555000100" + std::to_string(n++) + "@s.whatsapp.net", "Carol");
    ASSERT_TRUE(contact);
    auto stanza = c.stanza(*writer, *contact);
    ASSERT_TRUE(stanza) << stanza.error().Message();
    auto answer = DeliverAndWait(*stanza, c.answer);
    ASSERT_TRUE(answer);
    if (c.answer == "ack") {
      EXPECT_EQ(sim::CheckAck(*answer, *stanza, c.ack_code), std::vector<std::string>{});
    }
    // Several checks below expect something to be absent. They mean something only once the client
    // is done with this stanza, which the marker's receipt shows.
    Settle();
    auto receipts = sim::ClientNodesFor(*h.router, "receipt", *stanza);
    if (c.retry_receipt) {
      ASSERT_EQ(receipts.size(), 1u);
      EXPECT_EQ(sim::AttrText(receipts[0], "type"), "retry");
      // Keys are missing from a first retry receipt in general, but the message without a sender
      // key expects them at once.
      EXPECT_EQ(receipts[0].FindChildByTag({"keys"}) != nullptr, c.retry_keys);
    } else if (c.answer == "ack") {
      EXPECT_TRUE(receipts.empty());
    }
    // The plain receipt is the whole answer here; an ack for the same stanza would be a second
    // one.
    if (c.answer == "receipt") {
      EXPECT_TRUE(sim::ClientNodesFor(*h.router, "ack", *stanza).empty());
    }
    const auto undecryptable = EventsFor<events::UndecryptableMessage>(h.events, Id(*stanza));
    const auto messages = EventsFor<events::Message>(h.events, Id(*stanza));
    const auto too_large = EventsFor<events::TooLargeMessage>(h.events, Id(*stanza));
    // Checked for every row, so the other rows also prove that they do not raise this event.
    EXPECT_EQ(too_large.size(), c.raised == Raised::kTooLarge ? 1u : 0u);
    switch (c.raised) {
      case Raised::kNothing:
        EXPECT_TRUE(undecryptable.empty());
        EXPECT_TRUE(messages.empty());
        break;
      case Raised::kTooLarge:
        EXPECT_TRUE(undecryptable.empty());
        EXPECT_TRUE(messages.empty());
        ASSERT_EQ(too_large.size(), 1u);
        EXPECT_GT(too_large[0].Size, kMaxPlaintextSize);
        // The device part is dropped on both sides, so only the account is compared.
        EXPECT_EQ(too_large[0].Info.Sender.ToNonAD(), contact->jid().ToNonAD());
        break;
      case Raised::kMessage:
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(TextOf(messages[0]), "news");
        break;
      case Raised::kUndecryptable:
        ASSERT_EQ(undecryptable.size(), 1u);
        EXPECT_FALSE(undecryptable[0].IsUnavailable);
        break;
      case Raised::kUnavailable:
        ASSERT_EQ(undecryptable.size(), 1u);
        EXPECT_TRUE(undecryptable[0].IsUnavailable);
        // Two rows end here. The view-once stanza carries an "unavailable" child and its kind is
        // passed on, while the missing sender key has no such child and leaves the type empty.
        EXPECT_EQ(undecryptable[0].UnavailableType, stanza->FindChildByTag({"unavailable"}) ? "view_once" : "");
        break;
    }
  }
}

// The same unreadable bytes are sent under each payload type and also given directly to the
// matching parse function. That yields the expected error text without writing the library's
// wording into the test.
TEST_F(Receiving, APayloadTheLibraryCannotReadKeepsItsOwnText) {
  const types::JID group = J("120363000000000003@g.us");
  const Bytes junk = {0x33, 0x0a, 0xff, 0x01};
  struct Case {
    const char* type;
    const char* text;
    Status (*parse)(ByteView);
  };
  const Case cases[] = {
      {"pkmsg", "failed to parse prekey message: ", e2e::ParsePreKeyMessage},
      {"msg", "failed to parse normal message: ", e2e::ParseMessage},
      {"skmsg", "failed to parse group message: ", e2e::ParseGroupMessage},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto contact = NewContact("1555000200" + std::to_string(n++) + "@s.whatsapp.net", "Dave");
    ASSERT_TRUE(contact);
    // A sender-key payload belongs in a group stanza; the other two types use a direct one.
    const bool in_group = std::string(c.type) == "skmsg";
    auto stanza =
        in_group ? writer->Group(*contact, group, TextMessage("x"), true) : writer->Direct(*contact, TextMessage("x"));
    ASSERT_TRUE(stanza) << stanza.error().Message();
    // The last payload: a group stanza of a new sender opens with the key's distribution.
    auto& enc = std::get<binary::Nodes>(stanza->Content).back();
    ASSERT_EQ(enc.Tag, "enc");
    // The type selects the parser on the client's side. A first direct stanza is a "pkmsg", so the
    // "msg" row depends on this change.
    enc.Attrs["type"] = std::string(c.type);
    enc.Content = junk;
    ASSERT_TRUE(DeliverAndWait(*stanza, "ack"));
    // The library's own error under the text, not wrapped once more.
    auto parsed = c.parse(junk);
    ASSERT_FALSE(parsed);
    // The cause must exist before it is used: the expected text is the row's prefix followed by
    // the cause's own message.
    ASSERT_NE(parsed.error().Cause(), nullptr);
    const std::string want = c.text + parsed.error().Cause()->Message();
    EXPECT_EQ(parsed.error().Message(), want);
    // Without this flag the test would pass when no line for the stanza was logged at all.
    bool logged = false;
    for (const auto& line : h.log->Lines()) {
      if (line.text.starts_with("Error decrypting message " + Id(*stanza) + " ")) {
        EXPECT_TRUE(line.text.ends_with(": " + want)) << line.text;
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
  }
}

class ReceivingWithFailingHandler : public ReceiveFixture {
 protected:
  // Runs after the receiver is installed and before the client connects, so the option and the
  // handler are in place for the first message.
  void ConfigureClient() override {
    // A ciphertext can be decrypted only once, because its key is spent afterwards. The redelivery
    // can still show the text only if the decrypted message was kept from the first attempt.
    receiver->EnableDecryptedEventBuffer = true;
    // Returning false tells the client that the message was not handled, which holds back its
    // answer. Other events report success, so that only messages are affected.
    h.client->AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
      const auto* m = std::get_if<events::Message>(&e);
      if (m == nullptr) return true;
      // The handler runs while the test goes on, so the flag and the list share one mutex.
      std::lock_guard<std::mutex> g(mu);
      // Fails exactly once: the first message is refused, and the marker and the redelivered
      // message are then accepted.
      if (fail_next) {
        fail_next = false;
        return false;
      }
      shown.push_back(TextOf(*m));
      return true;
    });
  }
  std::mutex mu;
  bool fail_next = true;
  std::vector<std::string> shown;
};

TEST_F(ReceivingWithFailingHandler, NoAnswerThenRedeliveryAndOneDisplay) {
  auto stanza = writer->Direct(*alice, TextMessage("important"));
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(mailbox->Deliver(*stanza));
  Settle();
  EXPECT_EQ(Answers(*stanza), 0u) << "a failed handler must leave the stanza unanswered";
  ASSERT_EQ(mailbox->Pending().size(), 1u);

  // The connection drops; after the next login the service delivers it again.
  sim::SimMailbox::RedeliverAtLogin(mailbox, tasks);
  // Redelivery is registered before the connection is cut; otherwise the new login could be over
  // before anyone listened for it.
  h.router->CloseAbrupt();
  // Connection 1 is the one made in SetUp, so 2 is the client's own reconnect.
  ASSERT_TRUE(h.router->WaitForConnection(Context(), 2));
  ASSERT_TRUE(WaitFor("receipt", *stanza));
  // A copy after it was handled is only confirmed again.
  ASSERT_TRUE(h.router->Push(*stanza));
  // The first receipt belongs to the redelivery, the second to the pushed copy; the refused first
  // delivery got none.
  ASSERT_TRUE(WaitFor("receipt", *stanza, 2));
  std::lock_guard<std::mutex> g(mu);
  // The marker went through while the failed one waited for its redelivery.
  EXPECT_EQ(shown, (std::vector<std::string>{"marker", "important"}));
  EXPECT_TRUE(mailbox->Pending().empty());
}

// An application that shows messages later: each text it holds until shown; the marker counts as handled at once.
class ReceivingUntilShown : public ReceiveFixture {
 protected:
  void ConfigureClient() override {
    receiver->EnableDecryptedEventBuffer = true;
    h.client->AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
      const auto* m = std::get_if<events::Message>(&e);
      // The marker must not be held, since Settle waits for its receipt and would otherwise time
      // out.
      if (m == nullptr || TextOf(*m) == "marker") return true;
      EXPECT_TRUE(HoldUntilShown());
      std::lock_guard<std::mutex> g(mu);
      // The callback takes the mutex itself, so it must not run inside this call, where the
      // handler still holds it. The ID is copied into the callback because the event may be gone
      // when it runs.
      EXPECT_TRUE(AfterDeliveryReceipt([this, id = m->Info.ID] {
        std::lock_guard<std::mutex> g2(mu);
        after_receipt.push_back(id);
      }));
      return true;
    });
  }
  std::mutex mu;
  std::vector<std::string> after_receipt;
};

TEST_F(ReceivingUntilShown, TheReceiptWaitsForTheConfirmationAndARedeliveryMeanwhileIsNotDispatched) {
  auto stanza = writer->Direct(*alice, TextMessage("held"));
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(mailbox->Deliver(*stanza));
  // Handled in order: once the marker is receipted, the held one has been dispatched and kept back.
  Settle();
  EXPECT_EQ(Answers(*stanza), 0u);
  // Only the held text counts; the marker was handled at once.
  EXPECT_EQ(receiver->AwaitingShown(), 1u);
  EXPECT_FALSE(receiver->Shown("unknown id"));

  // Delivered again meanwhile: not dispatched a second time, not answered either.
  ASSERT_TRUE(h.router->Push(*stanza));
  // Gives the copy time to pass through the queue before its event and answer are shown to be
  // absent.
  Settle();
  EXPECT_EQ(EventsFor<events::Message>(h.events, Id(*stanza)).size(), 1u);
  EXPECT_EQ(Answers(*stanza), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(after_receipt.empty());
  }

  // Confirming the message by its ID is what releases the receipt; for an ID that nobody holds the
  // same call returned false above.
  ASSERT_TRUE(receiver->Shown(Id(*stanza)));
  auto receipt = WaitFor("receipt", *stanza);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(sim::CheckDeliveryReceipt(*receipt, *stanza, "inactive"), std::vector<std::string>{});
  // Shown does not wait for the receipt to go out, so the count is polled until it drops.
  ASSERT_TRUE(sim::Eventually([&] { return receiver->AwaitingShown() == 0; }));
  // What waited for the receipt runs right after it, on the same worker.
  ASSERT_TRUE(sim::Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return after_receipt == std::vector<std::string>{Id(*stanza)};
  }));
  // Handled now: a later copy is only confirmed.
  ASSERT_TRUE(h.router->Push(*stanza));
  // Three copies have been sent by now but only two receipts are due: the one released by Shown
  // and the one for this last copy. The copy pushed while the text was held got none of its own.
  ASSERT_TRUE(WaitFor("receipt", *stanza, 2));
  EXPECT_EQ(EventsFor<events::Message>(h.events, Id(*stanza)).size(), 1u);
  EXPECT_TRUE(mailbox->Pending().empty());
}

}  // namespace
}  // namespace kestrel::receive
