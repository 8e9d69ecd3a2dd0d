// Sending over the simulated service: every device of every recipient
// decrypts what it gets, and the service checks each stanza and answers it.
#include <openssl/hmac.h>

#include <future>
#include <thread>

#include "protocol/e2e/cs_token.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/e2e/signal_store.h"
#include "protocol/send/message_key.h"
#include "tests/protocol/send/send_fixture.h"
#include "tests/service/phone/sim_messages.h"

namespace kestrel::send {
namespace {

using sim::DeliveredPayload;

// Two names of the same account, which the fixture registers with devices 0, 1 and 2. Sends
// addressed to the number are expected to report the LID as their chat.
const types::JID kAlicePN = J("15550002222@s.whatsapp.net");
const types::JID kAliceLID = J("100000000000222@lid");

std::string Attr(const binary::Node& n, std::string_view key) { return sim::AttrText(n, key); }

// Success gives an empty string, so a caller that searches for an expected message fails its check
// instead of reading the error of a successful result.
std::string resp_text(const Result<SendResponse>& r) { return r ? "" : r.error().Message(); }

// Payloads by owner.
std::map<std::string, std::vector<DeliveredPayload>> ByOwner(const sim::DeliveredStanza& s) {
  // Payloads are copied into the map, so callers may pass a temporary stanza. Indexing an owner
  // who got nothing yields an empty list; use count() to assert that an owner is absent.
  std::map<std::string, std::vector<DeliveredPayload>> out;
  for (const auto& p : s.payloads) out[p.owner].push_back(p);
  return out;
}

// The fixture as it stands, with the own account and alice; GroupSending registers the further
// accounts and the group.
class Sending : public SendFixture {};

// Follows a session through its first states: the client opens one with each device, alice's phone
// replies on its own, and the second send shows that this one alone has left the prekey stage.
TEST_F(Sending, OneToOneReachesEveryDeviceOfTheContactAndTheOwnOtherDevices) {
  auto resp = MustSend(kAlicePN, Text("hello"));
  EXPECT_EQ(resp.Chat, kAliceLID);
  EXPECT_EQ(resp.Sender, J("100000000000001@lid"));
  EXPECT_NE(resp.Timestamp, types::Timestamp{});
  auto stanza = Delivered(resp.ID);
  EXPECT_EQ(Attr(stanza.node, "type"), "text");
  EXPECT_EQ(Attr(stanza.node, "peer_recipient_pn"), kAlicePN.String());
  auto owners = ByOwner(stanza);
  // Alice has devices 0, 1 and 2. The own account has 0, 3 and 7, and 7 is the sender itself,
  // which leaves two copies.
  ASSERT_EQ(owners["alice"].size(), 3u);
  ASSERT_EQ(owners["self"].size(), 2u);
  // No session exists with these devices yet, so each copy has to be a prekey message, which
  // carries what the receiver needs to set the session up.
  for (const auto& p : owners["alice"]) {
    EXPECT_EQ(p.enc_type, "pkmsg");
    EXPECT_EQ(p.message->conversation(), "hello");
  }
  // Own devices get the text wrapped together with its destination, since the chat it belongs to
  // is not the account they received it from.
  for (const auto& p : owners["self"]) {
    EXPECT_EQ(p.message->devicesentmessage().destinationjid(), kAliceLID.String());
    EXPECT_EQ(p.message->devicesentmessage().message().conversation(), "hello");
  }
  // The sent message is kept under the resolved LID chat, although the caller addressed the
  // number.
  EXPECT_TRUE(sender->recentMessages().getRecentMessage(kAliceLID, resp.ID));

  // Alice's phone answers on its session; the client reads it.
  auto& phone = devices["alice"][0];
  // The phone's session was created by the message it just decrypted, and it belongs to the
  // client's LID address with device 7. The reply has to name that same address to find it.
  const auto own = J("100000000000001:7@lid").SignalAddress();
  auto reply = phone->Encrypt(own.Name, own.DeviceID, sim::PadPlaintext(ToBytes(Text("hi").SerializeAsString())));
  ASSERT_TRUE(reply) << reply.error().Message();
  // The phone answers on a session the client opened, so its reply is an ordinary message and not
  // a prekey message.
  ASSERT_EQ(reply->type, "msg");
  auto store = e2e::SignalStore::New(*h.device, Context());
  ASSERT_TRUE(store);
  // Decrypting the reply tells the client's session that the phone has it. Until then the client
  // would keep sending prekey messages to that device.
  ASSERT_TRUE(e2e::DecryptMessage(*store, phone->jid().SignalAddress(), reply->data));

  auto second = Delivered(MustSend(kAlicePN, Text("again")).ID);
  auto second_owners = ByOwner(second);
  for (const auto& p : second_owners["alice"]) {
    // Device 0 replied, so it now gets msg. Devices 1 and 2 decrypted the first message but never
    // answered, so they still get pkmsg.
    EXPECT_EQ(p.enc_type, p.to.Device == 0 ? "msg" : "pkmsg") << p.to.String();
    EXPECT_EQ(p.message->conversation(), "again");
  }
  // The log line would mean that the service computed another participant hash than the client did
  // for the devices it addressed.
  EXPECT_EQ(h.LogText().find("different participant list hash"), std::string::npos);
}

// Alice's phone wrote first, under her number, before the client knew her LID. The answer goes on by LID on that
// same session, so her next message from her number still opens once the receiving side moves her state to the LID.
TEST_F(Sending, AnAnswerToAContactKnownByNumberGoesOnTheSessionItHad) {
  // Here the contact opens the session, the reverse of the test above, so the client's first send
  // already has one to use.
  auto& phone = devices["alice"][0];
  const auto own = J("100000000000001:7@lid").SignalAddress();
  // The fixture's SetUp waited until the companion's one-time prekeys were uploaded, so a bundle
  // is there to take.
  auto bundle = prekey_server->TakeBundle(companion);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(phone->StartSession(own.Name, own.DeviceID, *bundle));
  // Encrypts on the phone's current session. On failure it records the error and returns an empty
  // ciphertext, whose type then fails the caller's assertion.
  auto write = [&](const std::string& text) {
    auto ct = phone->Encrypt(own.Name, own.DeviceID, sim::PadPlaintext(ToBytes(Text(text).SerializeAsString())));
    EXPECT_TRUE(ct) << ct.error().Message();
    return ct ? *ct : sim::ContactCiphertext{};
  };
  auto store = e2e::SignalStore::New(*h.device, Context());
  ASSERT_TRUE(store);
  auto first = write("first");
  ASSERT_EQ(first.type, "pkmsg");
  // Decrypting under the number files the session there, which is the state of a client that has
  // not learned the LID yet.
  ASSERT_TRUE(e2e::DecryptPreKeyMessage(*store, kAlicePN.SignalAddress(), first.data));

  auto answer = ByOwner(Delivered(MustSend(kAlicePN, Text("answer")).ID));
  ASSERT_FALSE(answer["alice"].empty());
  for (const auto& p : answer["alice"]) {
    // Device 0 must get msg: a pkmsg would mean that the send ignored the existing session and
    // started a new one. Alice's other devices have written nothing, so their type is left open.
    if (p.to.Device == 0) {
      EXPECT_EQ(p.enc_type, "msg");
    }
    EXPECT_EQ(p.message->conversation(), "answer");
  }

  auto next = write("next");
  // By decrypting the answer the phone learned that the client has the session, so its messages
  // are no longer prekey messages.
  ASSERT_EQ(next.type, "msg");
  // Does by hand the move that the receiving side makes. The message was encrypted on the session
  // begun under the number, so opening it under the LID shows that this state survived both the
  // answer and the move.
  ASSERT_TRUE(h.device->Sessions->MigratePNToLID(Context(), kAlicePN, kAliceLID));
  auto opened = e2e::DecryptMessage(*store, kAliceLID.SignalAddress(), next.data);
  ASSERT_TRUE(opened) << opened.error().Message();
}

TEST_F(Sending, ReachesTheContactByItsLIDAndSkipsADeviceWithoutBundle) {
  // A fourth device that the service lists but has no prekeys for.
  users_service.AddUser(sim::SimUser{"15550005555", "100000000000555", {0, 4}, {}, "", ""});
  auto lone = sim::SimContact::New(J("100000000000555@lid"), "eve");
  ASSERT_TRUE(lone);
  std::shared_ptr<sim::SimContact> eve(std::move(*lone));
  // Device 0 is registered by hand because AddAccount would create a simulated device for each
  // listed number, 4 included, and the test needs 4 to stay without one.
  service.AddDevice(sim::SimSendDevice{"eve", eve, {J("100000000000555@lid"), J("15550005555@s.whatsapp.net")}, false});
  // Expects neither a privacy token nor a client-side token on messages to this LID.
  service.ExpectTokens("100000000000555@lid", {});
  // Device 4 is unknown to the prekey server: the fan-out skips it and the
  // message still reaches device 0.
  auto resp = sender->SendMessage(Context(), J("100000000000555@lid"), Text("to eve"), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  // The skipped device leaves a trace in the log, under its LID with the device number, while the
  // send as a whole succeeds.
  EXPECT_NE(h.LogText().find("Failed to encrypt " + resp->ID + " for 100000000000555:4@lid"), std::string::npos);
  auto stanza = Delivered(resp->ID);
  ASSERT_EQ(ByOwner(stanza)["eve"].size(), 1u);
  EXPECT_EQ(ByOwner(stanza)["eve"][0].message->conversation(), "to eve");
  EXPECT_EQ(resp->Chat, J("100000000000555@lid"));
}

// HMAC-SHA256 straight from OpenSSL, so the expected token does not come from the client code
// under test. The buffer has room for the largest digest; n is set to the length written, 32 bytes
// here, and only those are returned.
Bytes Hmac(const Bytes& key, const std::string& data) {
  unsigned int n = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return Bytes(out, out + n);
}

// Walks through three states in order: no token, a token derived from the salt, and a stored
// privacy token that takes precedence. The test reads no stanza itself: the service is told what
// to expect, and TearDown requires its list of violations to be empty.
TEST_F(Sending, OneToOneCarriesThePrivacyTokenOrElseTheClientSideToken) {
  // The first send stores alice's LID; the service expects no token then.
  MustSend(kAlicePN, Text("first"));

  const Bytes salt(32, 0x5a);
  ASSERT_TRUE(e2e::storeNCTSalt(users->adapter, Context(), salt));
  // The first slot is the privacy token and the second the client-side one, which is the HMAC of
  // the recipient's LID text keyed with the salt.
  service.ExpectTokens(kAliceLID.String(), {std::nullopt, Hmac(salt, kAliceLID.String())});
  MustSend(kAlicePN, Text("with cstoken"));

  const Bytes token = ToBytes("alice's token");
  // The timestamp comes from the harness clock, the one the test can move, and not from the system
  // clock.
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(h.clock->WallNow().time_since_epoch()).count();
  ASSERT_TRUE(users_service.PushPrivacyToken(kAliceLID.String(), "trusted_contact", token, t));
  // The pushed token is handled in the background. Sending before it is stored could still produce
  // the client-side token. The first test is for a lookup without error, the second for a token
  // being present.
  ASSERT_TRUE(sim::Eventually([&] {
    auto stored = h.device->PrivacyTokens->GetPrivacyToken(Context(), kAliceLID);
    return stored && *stored;
  }));
  // The salt is still stored, so this also shows that the client-side token is left out once a
  // privacy token exists.
  service.ExpectTokens(kAliceLID.String(), {token, std::nullopt});
  MustSend(kAlicePN, Text("with tctoken"));
}

TEST_F(Sending, RefusesBadDestinationsBeforeSendingAnything) {
  struct Case {
    const char* name;
    types::JID to;
    SendOptions opts;
    const Error* want;
  };
  SendOptions bad_bot;
  // Alice is an ordinary user, so her number cannot pass as a bot.
  bad_bot.InlineBot = kAlicePN;
  const std::vector<Case> cases = {
      {"device part", J("15550002222:5@s.whatsapp.net"), {}, &kErrRecipientADJID},
      {"unknown user", J("15559990000@s.whatsapp.net"), {}, &kErrRecipientNotOnWhatsApp},
      {"inline bot that is no bot", kAlicePN, bad_bot, &kErrInvalidInlineBotID},
      {"other broadcast list", J("12345@broadcast"), {}, &kErrBroadcastListUnsupported},
      {"unknown server", J("12345@interop"), {}, &kErrUnknownServer},
  };
  for (const auto& c : cases) {
    auto resp = sender->SendMessage(Context(), c.to, Text("x"), {c.opts});
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(Is(resp.error(), *c.want)) << c.name << ": " << resp.error().Message();
    // A refusal must not leave the send lock held, or the following cases would block on it.
    EXPECT_FALSE(sender->SendLockHeld()) << c.name;
  }
  // The options parameter is a list that may hold at most one entry, so even two default ones are
  // refused.
  auto two = sender->SendMessage(Context(), kAlicePN, Text("x"), {SendOptions{}, SendOptions{}});
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), kErrOnlyOneExtraParameter));
  // One look at the transcript covers all the refusals above, since none of them may have let a
  // message stanza out.
  EXPECT_TRUE(h.router->transcript().Matching(sim::Direction::kFromClient, sim::NodeMatch("message")).empty());
  // Checks the text in addition to the error kind: it has to name the number whose LID lookup
  // failed.
  EXPECT_NE(resp_text(sender->SendMessage(Context(), J("15559990000@s.whatsapp.net"), Text("x")))
                .find("no LID found for 15559990000@s.whatsapp.net from server"),
            std::string::npos);
}

class GroupSending : public SendFixture {
 protected:
  // The base SetUp comes first: it connects the client and registers self and alice, who are
  // members of the group below.
  void SetUp() override {
    SendFixture::SetUp();
    AddAccount({"bob", "15550003333", "100000000000333", {0}, {}});
    AddAccount({"carol", "15550004444", "100000000000444", {0}, {}});
    AddAccount({"dave", "15550006666", "100000000000666", {0, 1}, {1}});
    // Erin is not a member yet, but her device has to exist before a test adds her.
    AddAccount({"erin", "15550007777", "100000000000777", {0}, {}});
    sim::SimGroup g;
    g.id = "120363000000000001";
    g.subject = "Five";
    g.creator = "15550002222@s.whatsapp.net";
    // Members are listed in several ways on purpose: by number with a LID, by number alone, and by
    // LID with a number. The send has to find the devices for each form.
    g.members = {{"15551230000@s.whatsapp.net", "100000000000001@lid", "", ""},
                 {"15550002222@s.whatsapp.net", "100000000000222@lid", "admin", ""},
                 {"15550003333@s.whatsapp.net", "", "", ""},
                 {"100000000000444@lid", "15550004444@s.whatsapp.net", "", ""},
                 {"15550006666@s.whatsapp.net", "", "", ""}};
    groups_service.AddGroup(g);
    // Tells the service whose devices a group message should reach. A test that changes the
    // membership has to update this as well before its next send.
    service.SetGroupOwners(group.String(), {"self", "alice", "bob", "carol", "dave"});
  }

  // Waits until the client's cached group agrees with a pushed change, which arrives in the
  // background. A missing cache entry counts as not ready even when want is false, so waiting for
  // a removal cannot succeed merely because nothing is cached.
  bool CachedMember(const std::string& jid, bool want) {
    return sim::Eventually([&] {
      auto entry = groups->CachedGroup(group);
      if (!entry) return false;
      bool has = std::find(entry->Members.begin(), entry->Members.end(), J(jid)) != entry->Members.end();
      return has == want;
    });
  }

  const types::JID group = J("120363000000000001@g.us");
};

TEST_F(GroupSending, EveryMemberDeviceDecryptsTheDistributionAndTheGroupMessage) {
  auto resp = MustSend(group, Text("hi group"));
  // The group send goes out under the own number, whereas the one-to-one send used the own LID.
  EXPECT_EQ(resp.Sender, J("15551230000@s.whatsapp.net"));
  auto stanza = Delivered(resp.ID);
  EXPECT_FALSE(Attr(stanza.node, "phash").empty());
  auto owners = ByOwner(stanza);
  EXPECT_EQ(owners["alice"].size(), 3u);
  EXPECT_EQ(owners["self"].size(), 2u);
  EXPECT_EQ(owners["dave"].size(), 1u);  // the hosted device is left out
  for (const auto& p : stanza.payloads) {
    // A set group_message means that the device could use the distributed key to open the shared
    // ciphertext.
    ASSERT_TRUE(p.group_message) << p.to.String();
    EXPECT_EQ(p.group_message->conversation(), "hi group");
  }

  // Erin joins: the next send reaches her devices too.
  ASSERT_TRUE(
      groups_service.PushChange(group.User, "add", {"15550007777@s.whatsapp.net"}, "15550002222@s.whatsapp.net"));
  // Without this wait the send could still use the old member list and miss erin.
  ASSERT_TRUE(CachedMember("15550007777@s.whatsapp.net", true));
  service.SetGroupOwners(group.String(), {"self", "alice", "bob", "carol", "dave", "erin"});
  auto joined = Delivered(MustSend(group, Text("welcome")).ID);
  ASSERT_EQ(ByOwner(joined)["erin"].size(), 1u);
  EXPECT_EQ(ByOwner(joined)["erin"][0].group_message->conversation(), "welcome");

  // Bob leaves: his devices are no longer addressed.
  ASSERT_TRUE(
      groups_service.PushChange(group.User, "remove", {"15550003333@s.whatsapp.net"}, "15550002222@s.whatsapp.net"));
  ASSERT_TRUE(CachedMember("15550003333@s.whatsapp.net", false));
  service.SetGroupOwners(group.String(), {"self", "alice", "carol", "dave", "erin"});
  auto left = Delivered(MustSend(group, Text("bye bob")).ID);
  // count() is used because indexing would add an empty entry for bob.
  EXPECT_EQ(ByOwner(left).count("bob"), 0u);
}

// How the send ends when the service misbehaves, and that the lock is free after.
TEST_F(GroupSending, ServerFaults) {
  // One row per fault. For each, arm runs before the send, drive while it is pending and check
  // after it has ended.
  struct Case {
    const char* name;
    types::JID to;
    std::function<void(const std::string& id)> arm;
    // Runs while the send waits (the test thread may move the clock).
    std::function<void(const std::string& id)> drive;
    const Error* want;  // null: success
    std::function<void(const std::string& id)> check;
  };
  const auto timeout = std::chrono::seconds(5);
  // Shared by the lambdas through reference capture: a baseline taken in one step of a row is
  // compared in a later one.
  size_t sleepers = 0;
  int info_queries = 0;
  int usyncs = 0;
  std::optional<Duration> resend_remaining;
  // Records how much of the timeout is left when the client resends, and stays empty if it does
  // not.
  sender->hooks.before_resend = [&](const std::string&, Duration remaining) { resend_remaining = remaining; };
  const std::vector<Case> cases = {
      {"error attribute", group, [&](const std::string&) { service.FailNextWithError(479); }, nullptr,
       &kErrServerReturnedError, nullptr},
      {"different group phash", group, [&](const std::string&) { service.WrongPhashNext(); }, nullptr, nullptr,
       [&](const std::string&) {
         EXPECT_NE(h.LogText().find("Server returned different participant list hash"), std::string::npos);
         // The baseline is taken after the mismatch. Exactly one further query on the next send
         // shows that the cached group was dropped and fetched again.
         info_queries = groups_service.InfoQueries(group.User);
         MustSend(group, Text("after the mismatch"));
         EXPECT_EQ(groups_service.InfoQueries(group.User), info_queries + 1) << "the group was not asked again";
       }},
      {"different one-to-one phash", kAlicePN,
       [&](const std::string&) {
         // Without a filled cache the later send might query devices anyway, and the check would
         // prove nothing about the mismatch.
         MustSend(kAlicePN, Text("fills the device cache"));
         service.WrongPhashNext();
       },
       nullptr, nullptr,
       [&](const std::string&) {
         usyncs = users_service.UsyncCount();
         MustSend(kAlicePN, Text("after the mismatch"));
         EXPECT_GT(users_service.UsyncCount(), usyncs) << "the devices were not asked again";
       }},
      {"no ack", group,
       [&](const std::string& id) {
         // Counted before the send starts, so that drive can recognise the send's own timer as one
         // sleeper more.
         sleepers = h.clock->Sleepers();
         h.router->AddFault(sim::FaultRule(sim::NodeMatch("message", "", "", "", id), 1, sim::FaultAction::kDrop));
       },
       [&](const std::string& id) {
         h.FromClient(sim::NodeMatch("message", "", "", "", id));
         // The clock may move only once the send is waiting on it. If it advanced earlier, the
         // timeout would be counted from the later time and would not run out.
         h.Sleepers(sleepers + 1);
         h.clock->Advance(timeout);
       },
       &kErrMessageTimedOut, nullptr},
      {"connection dropped before the ack", group,
       [&](const std::string& id) {
         h.router->AddFault(
             sim::FaultRule(sim::NodeMatch("message", "", "", "", id), 1, sim::FaultAction::kCloseAbrupt));
       },
       nullptr, nullptr,
       [&](const std::string& id) {
         auto copies = h.FromClient(sim::NodeMatch("message", "", "", "", id), 2);
         ASSERT_EQ(copies.size(), 2u);
         // Encrypting again would advance the session state and give other bytes, so equal frames
         // mean that the stored stanza was sent again.
         EXPECT_EQ(copies[0].frame, copies[1].frame) << "the resend differs from the first stanza";
         // The clock was not moved in this row, so the full five seconds are left.
         EXPECT_EQ(resend_remaining, Duration(timeout));
       }},
      {"dropped after part of the timeout", group,
       [&](const std::string& id) {
         sleepers = h.clock->Sleepers();
         h.router->AddFault(
             sim::FaultRule(sim::NodeMatch("message", "", "", "", id), 1, sim::FaultAction::kNeverAnswer));
       },
       [&](const std::string& id) {
         h.FromClient(sim::NodeMatch("message", "", "", "", id));
         h.Sleepers(sleepers + 1);
         // Three of the five seconds pass before the connection is cut, so the resend gets the
         // remaining two and not a fresh timeout.
         h.clock->Advance(std::chrono::seconds(3));
         h.router->CloseAbrupt();
       },
       nullptr, [&](const std::string&) { EXPECT_EQ(resend_remaining, Duration(std::chrono::seconds(2))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the value from the row before, which could otherwise satisfy this row's check.
    resend_remaining.reset();
    SendOptions opts;
    // The ID is chosen in advance because the faults match on it and have to be in place before
    // the stanza leaves.
    opts.MessageID = sender->GenerateMessageID();
    opts.Timeout = timeout;
    if (c.arm) c.arm(opts.MessageID);
    // The send blocks until it is answered or times out, so it runs on its own thread while this
    // one drives the clock and the connection.
    auto pending =
        std::async(std::launch::async, [&] { return sender->SendMessage(Context(), c.to, Text(c.name), {opts}); });
    if (c.drive) c.drive(opts.MessageID);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto resp = pending.get();
    if (c.want) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), *c.want)) << resp.error().Message();
      // Compares addresses to pick out the row, since want points at the shared error object.
      if (c.want == &kErrServerReturnedError) {
        // The answer still tells when the server took the message.
        const auto* failure = As<SendFailure>(resp.error());
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(resp.error().Message(), "server returned error 479");
        EXPECT_NE(failure->Response.Timestamp, types::Timestamp{});
        EXPECT_EQ(failure->Response.ID, opts.MessageID);
      }
    } else {
      ASSERT_TRUE(resp) << resp.error().Message();
    }
    EXPECT_FALSE(sender->SendLockHeld());
    // Runs after the lock was seen to be free, because some checks send another message.
    if (c.check) c.check(opts.MessageID);
    h.router->ClearFaults();
    // Some rows cut the connection; the next one has to start with a live client.
    ASSERT_TRUE(h.client->WaitForConnection(std::chrono::seconds(10)));
  }
}

TEST_F(Sending, PeerMessagesGoToTheOwnPhoneAlone) {
  // Peer messages fetch no bundles: the session with the phone must exist.
  auto none = sender->SendPeerMessage(Context(), Text("too early"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("failed to encrypt peer message for 15551230000@s.whatsapp.net: " +
                                        kErrNoSession.Message()),
            std::string::npos)
      << none.error().Message();
  // A message to alice is also copied to the own other devices, and that opens the session with
  // the own phone.
  MustSend(kAlicePN, Text("opens the sessions"));

  auto resend = BuildUnavailableMessageRequest(*h.device, kAlicePN, kAlicePN, "3EB0AAAAAAAAAAAAAAAAAA");
  WAWebProtobufsE2E::Message history;
  history.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  history.mutable_protocolmessage()->mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(
      WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND);
  struct Case {
    const char* name;
    WAWebProtobufsE2E::Message msg;
    // Expected attribute values: the history request has both, while for the resend request both
    // must read as empty.
    std::string push_priority, privacy_sensitive;
  } cases[] = {{"placeholder resend", resend, "", ""}, {"history on demand", history, "high_force", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = sender->SendPeerMessage(Context(), c.msg);
    ASSERT_TRUE(resp) << resp.error().Message();
    auto stanza = Delivered(resp->ID);
    EXPECT_EQ(Attr(stanza.node, "category"), "peer");
    EXPECT_EQ(Attr(stanza.node, "type"), "text");
    EXPECT_EQ(Attr(stanza.node, "to"), std::string(kOwnPN) + "@s.whatsapp.net");
    EXPECT_EQ(Attr(stanza.node, "push_priority"), c.push_priority);
    EXPECT_EQ(Attr(stanza.node, "privacy_sensitive"), c.privacy_sensitive);
    // A single payload means that the own companion, device 3, got no copy.
    ASSERT_EQ(stanza.payloads.size(), 1u);
    // The phone gets the message as it is, not wrapped with a destination as in the own devices'
    // copies of a chat message.
    EXPECT_EQ(stanza.payloads[0].message->SerializeAsString(), c.msg.SerializeAsString());
    // Protocol traffic is never offered for retries.
    EXPECT_EQ(sender->recentMessages().getRecentMessage(J("15551230000@s.whatsapp.net"), resp->ID), nullptr);
  }
}

// Two promises hold the first send at a known point and a third reports that the second has
// reached the lock, so the order of events does not depend on sleeping.
TEST_F(Sending, OneSendAtATimeAndAWaitingCallerCanGiveUp) {
  // The first send stops right after its stanza went out, holding the lock.
  std::promise<void> reached, release;
  auto released = release.get_future().share();
  bool first = true;
  sender->hooks.after_send = [&](const std::string&) {
    // Only the first call may go on: a promise can be fulfilled once, and a second set_value would
    // throw.
    if (!std::exchange(first, false)) return;
    reached.set_value();
    released.wait();
  };
  auto holder = std::async(std::launch::async, [&] { return sender->SendMessage(Context(), kAlicePN, Text("one")); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sender->SendLockHeld());

  std::promise<void> queued;
  // Installed only after the first send has passed this point, so it is the second send that
  // fulfils the promise.
  sender->hooks.before_lock = [&](const std::string&) { queued.set_value(); };
  auto [ctx, cancel] = WithCancel(Context());
  // The context is copied into the task by an init-capture, because in C++17 a lambda cannot
  // capture a structured binding directly.
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return sender->SendMessage(c, kAlicePN, Text("two")); });
  ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sender->hooks.before_lock = nullptr;
  // The first send still holds the lock, so the second can end only through the cancellation and
  // not by getting its turn.
  cancel();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto gave_up = waiter.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(Is(gave_up.error(), kErrCanceled)) << gave_up.error().Message();

  release.set_value();
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(holder.get());
  // The hook refers to local variables of this test and must not outlive them.
  sender->hooks.after_send = nullptr;
}

TEST_F(Sending, NewsletterAndStatusCarryWhatTheyShouldAndNothingMore) {
  const auto channel = J("120363999999999999@newsletter");
  auto post = MustSend(channel, Text("post"));
  EXPECT_EQ(post.ServerID, 101);
  auto stanza = Delivered(post.ID);
  std::set<std::string> keys;
  for (const auto& [k, _] : stanza.node.Attrs) keys.insert(k);
  // Compares the whole set of names, so an additional attribute fails the test just as a missing
  // one does.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "to", "type"}));
  ASSERT_EQ(stanza.payloads.size(), 1u);
  EXPECT_EQ(stanza.payloads[0].message->conversation(), "post");

  // The status audience comes from this privacy list. With alice on it, her three devices and the
  // two other own ones are expected below.
  service.SetStatusPrivacy("whitelist", {kAlicePN.String()});
  service.SetGroupOwners("status@broadcast", {"alice", "self"});
  auto status = MustSend(types::kStatusBroadcastJID, Text("my status"));
  EXPECT_EQ(status.Chat, types::kStatusBroadcastJID);
  auto st = Delivered(status.ID);
  EXPECT_EQ(st.node.Attrs.count("addressing_mode"), 0u);
  EXPECT_EQ(ByOwner(st)["alice"].size(), 3u);
  EXPECT_EQ(ByOwner(st)["self"].size(), 2u);
  // A status arrives as a group message, opened with a distributed key like those in GroupSending.
  for (const auto& p : st.payloads) EXPECT_EQ(p.group_message->conversation(), "my status");
}

}  // namespace
}  // namespace kestrel::send
