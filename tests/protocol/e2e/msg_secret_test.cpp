// Poll votes and secret-encrypted messages against a simulated contact that
// derives its keys with its own code.
#include "protocol/e2e/msg_secret.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "tests/protocol/e2e/users_test_host.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::e2e {
namespace {

// This account's address carries device 7. Key derivation in these tests uses it without the
// device, hence the many ToNonAD calls.
const types::JID kOwn = *types::ParseJID("15551230000:7@s.whatsapp.net");
const types::JID kContact = *types::ParseJID("15550001111@s.whatsapp.net");
const types::JID kContactLID = *types::ParseJID("200000000000009@lid");
const Bytes kSecret(32, 0x5a);

// Turns a protobuf bytes field, which is a std::string, into Bytes.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs MessageSecrets on a local host, with sim::SealWithSecret and sim::OpenWithSecret playing
// the other side. A test passes when both sides derive the same key from the stored secret and the
// same names.
class MsgSecretTest : public ::testing::Test {
 protected:
  // Secrets are filed by chat, original sender and message id. All three must fit what the code
  // under test looks up.
  void StoreSecret(const types::JID& chat, const types::JID& sender, const std::string& id, const Bytes& secret) {
    ASSERT_TRUE(host_.device_->MsgSecrets->PutMessageSecret(Context(), chat, sender, id, secret));
  }
  // A vote event from the contact on a poll that this account sent to it.
  events::Message VoteFromContact(const sim::SealedSecret& sealed, const std::string& poll_id) {
    // The key is written from the contact's point of view: the poll came from this account, so
    // remotejid names this account and fromme is false. The receiver has to work out from this
    // that it is itself the original sender.
    WAWebProtobufsE2E::Message m;
    auto* update = m.mutable_pollupdatemessage();
    update->mutable_pollcreationmessagekey()->set_remotejid(kOwn.ToNonAD().String());
    update->mutable_pollcreationmessagekey()->set_fromme(false);
    update->mutable_pollcreationmessagekey()->set_id(poll_id);
    update->mutable_vote()->set_encpayload(std::string(sealed.payload.begin(), sealed.payload.end()));
    update->mutable_vote()->set_enciv(std::string(sealed.iv.begin(), sealed.iv.end()));
    events::Message ev;
    ev.Info.Chat = kContact;
    ev.Info.Sender = kContact;
    ev.Info.ID = "VOTE1";
    ev.Message_ = std::make_shared<WAWebProtobufsE2E::Message>(m);
    return ev;
  }

  // Declared before secrets_, which is constructed from it and is destroyed first.
  LocalUsersHost host_;
  MessageSecrets secrets_{host_};
};

TEST_F(MsgSecretTest, VoteBuiltHereOpensOnTheContactSide) {
  // The contact wrote this poll, so it is both the chat and the original sender.
  StoreSecret(kContact, kContact, "POLL1", kSecret);
  types::MessageInfo poll;
  poll.Chat = kContact;
  poll.Sender = kContact;
  poll.ID = "POLL1";
  auto msg = secrets_.BuildPollVote(Context(), poll, {"Yes", "No"});
  ASSERT_TRUE(msg) << msg.error().Message();
  const auto& update = msg->pollupdatemessage();
  EXPECT_EQ(update.pollcreationmessagekey().id(), "POLL1");
  EXPECT_EQ(update.pollcreationmessagekey().remotejid(), kContact.String());
  // In a direct chat the chat address already identifies the poll's sender, so no participant is
  // set.
  EXPECT_FALSE(update.pollcreationmessagekey().has_participant());

  // The fields are the purpose, the message id, the original sender, the voter and whether
  // additional data is bound. The voter is this account without its device number.
  sim::SecretUse use{"Poll Vote", "POLL1", kContact.String(), kOwn.ToNonAD().String(), true};
  auto plain = sim::OpenWithSecret(kSecret, use, B(update.vote().encpayload()), B(update.vote().enciv()));
  ASSERT_TRUE(plain) << plain.error().Message();
  WAWebProtobufsE2E::PollVoteMessage vote;
  ASSERT_TRUE(vote.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
  ASSERT_EQ(vote.selectedoptions_size(), 2);
  unsigned char yes[SHA256_DIGEST_LENGTH];
  // A vote carries the SHA-256 of each option's text and not the text itself. The length 3 is that
  // of "Yes".
  SHA256(reinterpret_cast<const unsigned char*>("Yes"), 3, yes);
  EXPECT_EQ(vote.selectedoptions(0), std::string(reinterpret_cast<char*>(yes), sizeof yes));
}

TEST_F(MsgSecretTest, ContactVoteDecryptsHere) {
  // This time the poll is this account's own, so its secret is filed under the account's address
  // without a device.
  StoreSecret(kContact, kOwn.ToNonAD(), "POLL2", kSecret);
  WAWebProtobufsE2E::PollVoteMessage vote;
  vote.add_selectedoptions("hash-of-option");
  // The roles are reversed from the previous test: this account is the original sender and the
  // contact is the voter.
  sim::SecretUse use{"Poll Vote", "POLL2", kOwn.ToNonAD().String(), kContact.String(), true};
  auto sealed = sim::SealWithSecret(kSecret, use, B(vote.SerializeAsString()));
  ASSERT_TRUE(sealed);
  auto got = secrets_.DecryptPollVote(Context(), VoteFromContact(*sealed, "POLL2"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->selectedoptions(0), "hash-of-option");
  // The log line shows which lookup was used: the direct one, without falling back to another
  // sender.
  EXPECT_TRUE(host_.log_->Contains("Decrypted message secret without hack"));
}

TEST_F(MsgSecretTest, BrokenVotesFailCleanly) {
  StoreSecret(kContact, kOwn.ToNonAD(), "POLL3", kSecret);
  // The parameters of a correct vote. The cases either seal with something different or damage the
  // result.
  sim::SecretUse right{"Poll Vote", "POLL3", kOwn.ToNonAD().String(), kContact.String(), true};
  // spoil may change the sealed vote or the poll id; want is text that must occur somewhere in the
  // error.
  struct Case {
    std::string name;
    std::function<void(sim::SealedSecret&, std::string&)> spoil;
    std::string want;
  };
  // The first two cases are well formed but sealed under another key, so they fail at
  // authentication. The short IV and the 15-byte payload, one less than the tag, are reported by
  // their lengths. The unknown poll fails at the secret lookup.
  const std::vector<Case> cases = {
      {"wrong secret",
       [&](sim::SealedSecret& s, std::string&) { s = *sim::SealWithSecret(Bytes(32, 1), right, B("x")); },
       "message authentication failed"},
      {"wrong message id",
       [&](sim::SealedSecret& s, std::string&) {
         auto other = right;
         other.msg_id = "OTHER";
         s = *sim::SealWithSecret(kSecret, other, B("x"));
       },
       "message authentication failed"},
      {"short iv", [](sim::SealedSecret& s, std::string&) { s.iv.resize(11); }, "invalid secret message IV length 11"},
      {"short payload", [](sim::SealedSecret& s, std::string&) { s.payload.resize(15); },
       "shorter than its 16-byte tag"},
      {"unknown poll", [](sim::SealedSecret&, std::string& id) { id = "NOPE"; },
       "original message secret key not found"},
  };
  for (const auto& c : cases) {
    // Sealed anew for every case, so damage done by one does not carry over to the next.
    auto sealed = *sim::SealWithSecret(kSecret, right, B("x"));
    std::string id = "POLL3";
    c.spoil(sealed, id);
    auto got = secrets_.DecryptPollVote(Context(), VoteFromContact(sealed, id));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
    // Whatever the cause, the error starts with the same outer text.
    EXPECT_EQ(got.error().Message().rfind("failed to decrypt poll vote: ", 0), 0u) << c.name;
  }
  // An event without a poll update gives a distinct error that callers can test for with Is.
  events::Message text;
  text.Message_ = std::make_shared<WAWebProtobufsE2E::Message>();
  EXPECT_TRUE(Is(secrets_.DecryptPollVote(Context(), text).error(), kErrNotPollUpdate));
}

TEST_F(MsgSecretTest, VoteOnPollStoredUnderLIDUsesTheStoredSender) {
  // Records that the LID and the phone number belong to the same contact, since the secret is
  // filed under one and the vote names the other.
  ASSERT_TRUE(host_.device_->LIDs->PutLIDMapping(Context(), kContactLID, kContact));
  // The secret was stored under the contact's LID; the vote's key names it by phone number.
  StoreSecret(kContact, kContactLID, "POLL4", kSecret);
  host_.device_->SetLID(*types::ParseJID("100000000000001:7@lid"));
  WAWebProtobufsE2E::PollVoteMessage vote;
  vote.add_selectedoptions("h");
  // Sealed with the LID as the original sender. Deriving the key from the phone number in the vote
  // would fail authentication, so success shows that the sender found in the store was used.
  sim::SecretUse use{"Poll Vote", "POLL4", kContactLID.String(), kOwn.ToNonAD().String(), true};
  auto sealed = sim::SealWithSecret(kSecret, use, B(vote.SerializeAsString()));
  ASSERT_TRUE(sealed);
  WAWebProtobufsE2E::Message m;
  auto* update = m.mutable_pollupdatemessage();
  update->mutable_pollcreationmessagekey()->set_remotejid(kContact.String());
  update->mutable_pollcreationmessagekey()->set_id("POLL4");
  update->mutable_vote()->set_encpayload(std::string(sealed->payload.begin(), sealed->payload.end()));
  update->mutable_vote()->set_enciv(std::string(sealed->iv.begin(), sealed->iv.end()));
  events::Message ev;
  ev.Info.Chat = kContact;
  ev.Info.Sender = kOwn;  // this account's own vote, echoed from another device
  ev.Message_ = std::make_shared<WAWebProtobufsE2E::Message>(m);
  auto got = secrets_.DecryptPollVote(Context(), ev);
  ASSERT_TRUE(got) << got.error().Message();
  // Confirms that the fallback was taken, as the direct path would log a different line.
  EXPECT_TRUE(host_.log_->Contains("Decrypted message secret with orig sender hack"));
}

TEST_F(MsgSecretTest, SecretEncryptedEditsTakeNoAdditionalData) {
  StoreSecret(kContact, kContact, "MSG1", kSecret);
  WAWebProtobufsE2E::Message inner;
  inner.set_conversation("edited text");
  // Wraps a sealed payload as an event from the contact aimed at MSG1. The type is a parameter so
  // that the same payload can be presented under a different one.
  auto edit_event = [&](const sim::SealedSecret& sealed,
                        WAWebProtobufsE2E::SecretEncryptedMessage::SecretEncType type) {
    WAWebProtobufsE2E::Message m;
    auto* sem = m.mutable_secretencryptedmessage();
    sem->mutable_targetmessagekey()->set_remotejid(kContact.String());
    sem->mutable_targetmessagekey()->set_id("MSG1");
    sem->set_encpayload(std::string(sealed.payload.begin(), sealed.payload.end()));
    sem->set_enciv(std::string(sealed.iv.begin(), sealed.iv.end()));
    sem->set_secretenctype(type);
    // Set on the outer message to check below that it is carried over into the decrypted one,
    // whose sealed content has no such field.
    m.mutable_messagecontextinfo()->set_messagesecret("outer");
    events::Message ev;
    ev.Info.Chat = kContact;
    ev.Info.Sender = kContact;
    ev.Message_ = std::make_shared<WAWebProtobufsE2E::Message>(m);
    return ev;
  };
  using Enc = WAWebProtobufsE2E::SecretEncryptedMessage;
  // The contact edits its own message, so it stands in both sender places. The final false leaves
  // out additional data.
  sim::SecretUse use{"Message Edit", "MSG1", kContact.String(), kContact.String(), false};
  auto plain_edit = *sim::SealWithSecret(kSecret, use, B(inner.SerializeAsString()));
  auto got = secrets_.DecryptSecretEncryptedMessage(Context(), edit_event(plain_edit, Enc::MESSAGE_EDIT));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->conversation(), "edited text");
  EXPECT_EQ(got->messagecontextinfo().messagesecret(), "outer");

  // The same edit sealed with additional data must be refused; the two forms are not
  // interchangeable.
  use.with_ad = true;
  auto with_ad = *sim::SealWithSecret(kSecret, use, B(inner.SerializeAsString()));
  EXPECT_FALSE(secrets_.DecryptSecretEncryptedMessage(Context(), edit_event(with_ad, Enc::MESSAGE_EDIT)));

  // Reuses the payload that has just decrypted correctly, so the type alone causes this failure.
  auto scheduled = secrets_.DecryptSecretEncryptedMessage(Context(), edit_event(plain_edit, Enc::MESSAGE_SCHEDULE));
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error().Message(), "unsupported secret enc type: MESSAGE_SCHEDULE");
}

TEST_F(MsgSecretTest, BotReplyOpensWithTheDerivedBotSecret) {
  const types::JID bot = *types::ParseJID("1807055946647697@bot");
  // The bot's side: secret' = HKDF(secret, "Bot Message"), then the empty use with additional data.
  sim::SecretUse use{"", "TARGET", kOwn.ToNonAD().String(), bot.String(), true};
  // Sealed with the derived secret, while decryptBotMessage is handed the base secret below and
  // has to do the derivation itself.
  auto sealed = *sim::SealWithSecret(sim::BotSecretOf(kSecret), use, B("bot says hi"));
  WAWebProtobufsE2E::MessageSecretMessage msg;
  msg.set_encpayload(std::string(sealed.payload.begin(), sealed.payload.end()));
  msg.set_enciv(std::string(sealed.iv.begin(), sealed.iv.end()));
  types::MessageInfo info;
  info.Sender = bot;
  // The own address is passed with its device number although the bot sealed for the address
  // without it, so the method must strip it.
  auto got = secrets_.decryptBotMessage(Context(), kSecret, msg, info, "TARGET", kOwn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "bot says hi");

  // Same payload as before with a malformed IV, which must come back as an error.
  msg.set_enciv("short");
  EXPECT_FALSE(secrets_.decryptBotMessage(Context(), kSecret, msg, info, "TARGET", kOwn));
}

// Supplies the preconditions one at a time, and the error moves on to the next missing one: the
// root secret id, then this account's LID. After that the secret itself is stored and encryption
// succeeds.
TEST_F(MsgSecretTest, WASAMessageNeedsAnActiveRootSecret) {
  const types::JID bot = *types::ParseJID("1807055946647697@bot");
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hello bot");
  auto none = secrets_.encryptWASAMessage(Context(), "ID1", msg, bot);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no active WASA root secret for 1807055946647697@bot");

  // Names the active root for this bot without storing its secret yet; the LID is checked before
  // that matters.
  ASSERT_TRUE(host_.device_->ChatSettings->PutWASARootSecretID(Context(), bot, "ROOT"));
  EXPECT_EQ(secrets_.encryptWASAMessage(Context(), "ID1", msg, bot).error().Message(),
            "own LID not available for WASA message");

  const types::JID own_lid = *types::ParseJID("100000000000001@lid");
  host_.device_->SetLID(own_lid);
  // The root secret is filed with the bot as chat, this account's LID as sender and "ROOT" as
  // message id, which is where the encryption looks for it.
  StoreSecret(bot, own_lid, "ROOT", kSecret);
  auto out = secrets_.encryptWASAMessage(Context(), "ID1", msg, bot);
  ASSERT_TRUE(out) << out.error().Message();
  WAWebProtobufsE2E::Message wrapped;
  ASSERT_TRUE(wrapped.ParseFromArray(out->data(), static_cast<int>(out->size())));
  const auto& sem = wrapped.secretencryptedmessage();
  // The target key points at the root secret, so the receiver knows which one to use. The id of
  // the message being sent, ID1, enters separately when the payload is opened.
  EXPECT_EQ(sem.targetmessagekey().id(), "ROOT");
  EXPECT_TRUE(sem.targetmessagekey().fromme());
  auto plain = sim::OpenWASA(kSecret, "ID1", own_lid.String(), bot.String(), B(sem.encpayload()), B(sem.enciv()));
  ASSERT_TRUE(plain) << plain.error().Message();
  WAWebProtobufsE2E::Message sent;
  ASSERT_TRUE(sent.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
  EXPECT_EQ(sent.conversation(), "hello bot");
  // The input had no bot metadata, so encryptWASAMessage added it before sealing, while the
  // conversation text stayed the same.
  EXPECT_TRUE(sent.messagecontextinfo().has_botmetadata());
}

}  // namespace
}  // namespace kestrel::e2e
