#include "protocol/e2e/signal_store.h"

#include <gtest/gtest.h>

#include "e2e_test_util.h"
#include "protocol/e2e/crypto_provider.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/e2e/signal_keys.h"

extern "C" {
#include <group_session_builder.h>
}

namespace kestrel::e2e {
namespace {

PreKeyBundle BundleOf(store::Device& d, bool with_one_time_key) {
  PreKeyBundle b;
  b.RegistrationID = d.RegistrationID;
  b.DeviceID = d.ID->Device;
  b.SignedPreKeyID = d.SignedPreKey.KeyID;
  b.SignedPreKeyPub = d.SignedPreKey.KeyPair.Pub;
  b.SignedPreKeySignature = *d.SignedPreKey.Signature;
  b.IdentityKey = d.IdentityKey.Pub;
  if (with_one_time_key) {
    auto keys = d.PreKeys->GetOrGenPreKeys(Context(), 1);
    EXPECT_TRUE(keys && keys->size() == 1);
    b.PreKeyID = (*keys)[0].KeyID;
    b.PreKeyPub = (*keys)[0].KeyPair.Pub;
  }
  return b;
}

class SignalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = db_.Open();
    ASSERT_TRUE(container_);
    own_ = NewSavedDevice(*container_, "1111:2@s.whatsapp.net");
    contact_ = NewSavedDevice(*container_, "2222:3@s.whatsapp.net");
  }

  SignalStore StoreOf(store::Device& d, bool sessionless = false) {
    auto s = SignalStore::New(d, Context(), sessionless);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  types::SignalAddress Addr(const store::Device& d) { return d.ID->SignalAddress(); }

  // The own device opens a session from the contact's bundle and sends a prekey message.
  Ciphertext OpenSessionAndSend(std::string_view text) {
    auto own_store = StoreOf(*own_);
    auto st = ProcessPreKeyBundle(own_store, Addr(*contact_), BundleOf(*contact_, true));
    EXPECT_TRUE(st) << st.error().Message();
    auto ct = EncryptMessage(own_store, Addr(*contact_), AsBytes(text));
    EXPECT_TRUE(ct) << ct.error().Message();
    return ct ? *ct : Ciphertext{};
  }

  TempDB db_;
  std::shared_ptr<store::Container> container_;
  std::shared_ptr<store::Device> own_, contact_;
};

TEST_F(SignalStoreTest, PreKeyMessageRoundTripAndReply) {
  Ciphertext first = OpenSessionAndSend("hello");
  EXPECT_EQ(first.Type, "pkmsg");
  EXPECT_TRUE(*own_->Sessions->HasSession(Context(), Addr(*contact_).String()));
  // The identity of the contact was saved under its address.
  EXPECT_TRUE(*own_->Identities->IsTrustedIdentity(Context(), Addr(*contact_).String(), contact_->IdentityKey.Pub));
  EXPECT_FALSE(*own_->Identities->IsTrustedIdentity(Context(), Addr(*contact_).String(), store::NewKeyPair().Pub));

  auto contact_store = StoreOf(*contact_);
  auto plain = DecryptPreKeyMessage(contact_store, Addr(*own_), first.Data);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ToString(*plain), "hello");
  EXPECT_TRUE(*contact_->Sessions->HasSession(Context(), Addr(*own_).String()));

  auto reply = EncryptMessage(contact_store, Addr(*own_), AsBytes("hi back"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "msg");
  auto own_store = StoreOf(*own_);
  auto back = DecryptMessage(own_store, Addr(*contact_), reply->Data);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToString(*back), "hi back");

  // The one-time prekey that was used is gone.
  EXPECT_EQ(contact_->PreKeys->GetPreKey(Context(), 1)->has_value(), false);
}

TEST_F(SignalStoreTest, SessionsAndIdentitiesSurviveReopen) {
  Ciphertext first = OpenSessionAndSend("one");
  {
    auto contact_store = StoreOf(*contact_);
    ASSERT_TRUE(DecryptPreKeyMessage(contact_store, Addr(*own_), first.Data));
  }
  types::JID own_jid = *own_->ID, contact_jid = *contact_->ID;
  own_.reset();
  contact_.reset();
  ASSERT_TRUE(container_->Close());
  container_ = db_.Open();
  ASSERT_TRUE(container_);
  own_ = *container_->GetDevice(Context(), own_jid);
  contact_ = *container_->GetDevice(Context(), contact_jid);
  ASSERT_TRUE(own_ && contact_);

  auto own_store = StoreOf(*own_);
  auto second = EncryptMessage(own_store, Addr(*contact_), AsBytes("two"));
  ASSERT_TRUE(second);
  // No reply arrived yet, so the session still sends prekey messages.
  EXPECT_EQ(second->Type, "pkmsg");
  auto contact_store = StoreOf(*contact_);
  auto plain = DecryptPreKeyMessage(contact_store, Addr(*own_), second->Data);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ToString(*plain), "two");
  EXPECT_TRUE(*own_->Identities->IsTrustedIdentity(Context(), Addr(*contact_).String(), contact_->IdentityKey.Pub));
}

TEST_F(SignalStoreTest, ChangedIdentityIsUntrusted) {
  OpenSessionAndSend("x");
  PreKeyBundle changed = BundleOf(*contact_, true);
  store::KeyPair other_identity = store::NewKeyPair();
  auto spk = other_identity.CreateSignedPreKey(5);
  changed.IdentityKey = other_identity.Pub;
  changed.SignedPreKeyID = 5;
  changed.SignedPreKeyPub = spk->KeyPair.Pub;
  changed.SignedPreKeySignature = *spk->Signature;
  auto own_store = StoreOf(*own_);
  auto st = ProcessPreKeyBundle(own_store, Addr(*contact_), changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrUntrustedIdentity));
  EXPECT_EQ(st.error().Message(), "untrusted identity");

  // Once the stored identity is cleared, the same bundle is accepted.
  ASSERT_TRUE(own_->Identities->DeleteIdentity(Context(), Addr(*contact_).String()));
  EXPECT_TRUE(ProcessPreKeyBundle(own_store, Addr(*contact_), changed));
}

TEST_F(SignalStoreTest, BadSignedPreKeySignatureIsRejected) {
  PreKeyBundle b = BundleOf(*contact_, false);
  b.SignedPreKeySignature[3] ^= 0x40;
  auto own_store = StoreOf(*own_);
  auto st = ProcessPreKeyBundle(own_store, Addr(*contact_), b);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), kErrUntrustedIdentity));
  EXPECT_FALSE(*own_->Sessions->HasSession(Context(), Addr(*contact_).String()));
}

TEST_F(SignalStoreTest, BundleWithoutOneTimePreKeyStillOpensASession) {
  auto own_store = StoreOf(*own_);
  ASSERT_TRUE(ProcessPreKeyBundle(own_store, Addr(*contact_), BundleOf(*contact_, false)));
  auto ct = EncryptMessage(own_store, Addr(*contact_), AsBytes("no otk"));
  ASSERT_TRUE(ct);
  auto contact_store = StoreOf(*contact_);
  auto plain = DecryptPreKeyMessage(contact_store, Addr(*own_), ct->Data);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ToString(*plain), "no otk");
}

TEST_F(SignalStoreTest, SessionlessViewDecryptsWithoutStoringASession) {
  Ciphertext first = OpenSessionAndSend("stateless");
  auto view = sessionlessSignalStore(*contact_, Context());
  ASSERT_TRUE(view);
  auto plain = DecryptPreKeyMessage(*view, Addr(*own_), first.Data);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ToString(*plain), "stateless");
  EXPECT_FALSE(*contact_->Sessions->HasSession(Context(), Addr(*own_).String()));
}

TEST_F(SignalStoreTest, UnknownPreKeyIsReportedWithTheStoreError) {
  Ciphertext first = OpenSessionAndSend("gone");
  ASSERT_TRUE(contact_->PreKeys->RemovePreKey(Context(), 1));
  auto contact_store = StoreOf(*contact_);
  auto plain = DecryptPreKeyMessage(contact_store, Addr(*own_), first.Data);
  EXPECT_FALSE(plain);
}

TEST_F(SignalStoreTest, IdentityAndSignedPreKeyCallbacks) {
  auto s = StoreOf(*own_);
  ratchet_identity_key_pair* raw = nullptr;
  ASSERT_EQ(signal_protocol_identity_get_key_pair(s.get(), &raw), 0);
  SignalPtr<ratchet_identity_key_pair> kp(raw);
  EXPECT_EQ(*PublicKeyBytes(ratchet_identity_key_pair_get_public(kp.get())), own_->IdentityKey.Pub);
  EXPECT_EQ(*PrivateKeyBytes(ratchet_identity_key_pair_get_private(kp.get())), own_->IdentityKey.Priv);
  uint32_t reg = 0;
  ASSERT_EQ(signal_protocol_identity_get_local_registration_id(s.get(), &reg), 0);
  EXPECT_EQ(reg, own_->RegistrationID);

  session_signed_pre_key* spk_raw = nullptr;
  ASSERT_EQ(signal_protocol_signed_pre_key_load_key(s.get(), &spk_raw, own_->SignedPreKey.KeyID), 0)
      << (s.TakeLastError() ? s.TakeLastError()->Message() : "");
  SignalPtr<session_signed_pre_key> spk(spk_raw);
  EXPECT_EQ(*PublicKeyBytes(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk.get()))),
            own_->SignedPreKey.KeyPair.Pub);
  spk_raw = nullptr;
  EXPECT_EQ(signal_protocol_signed_pre_key_load_key(s.get(), &spk_raw, own_->SignedPreKey.KeyID + 1),
            SG_ERR_INVALID_KEY_ID);
}

TEST_F(SignalStoreTest, SenderKeysAreStoredThroughTheDevice) {
  auto s = StoreOf(*own_);
  const std::string group = "120363000000000000@g.us";
  std::string name = Addr(*own_).Name;
  signal_protocol_sender_key_name skn{
      group.c_str(), group.size(), {name.c_str(), name.size(), static_cast<int32_t>(own_->ID->Device)}};
  group_session_builder* raw = nullptr;
  ASSERT_EQ(group_session_builder_create(&raw, s.get(), GlobalSignalContext()), 0);
  GroupSessionBuilderPtr builder(raw);
  sender_key_distribution_message* dist_raw = nullptr;
  ASSERT_EQ(group_session_builder_create_session(builder.get(), &dist_raw, &skn), 0);
  SignalPtr<sender_key_distribution_message> dist(dist_raw);
  auto stored = own_->SenderKeys->GetSenderKey(Context(), group, Addr(*own_).String());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->empty());

  sender_key_record* rec_raw = nullptr;
  ASSERT_EQ(signal_protocol_sender_key_load_key(s.get(), &rec_raw, &skn), 0);
  SignalPtr<sender_key_record> rec(rec_raw);
  EXPECT_FALSE(sender_key_record_is_empty(rec.get()));
}

// Keys skipped by a later message are kept in the stored record and open the earlier ones when they arrive.
TEST_F(SignalStoreTest, GroupMessagesOutOfOrderAllOpen) {
  const std::string group = "120363000000000000@g.us";
  auto own_store = StoreOf(*own_);
  auto distribution = CreateSenderKeyDistribution(own_store, group, Addr(*own_));
  ASSERT_TRUE(distribution) << distribution.error().Message();
  auto contact_store = StoreOf(*contact_);
  ASSERT_TRUE(ProcessSenderKeyDistribution(contact_store, group, Addr(*own_), *distribution));
  std::vector<Bytes> sent;
  for (const char* text : {"one", "two", "three"}) {
    auto ct = EncryptGroupMessage(own_store, group, Addr(*own_), AsBytes(text));
    ASSERT_TRUE(ct) << ct.error().Message();
    sent.push_back(*ct);
  }
  for (size_t i : {2, 0, 1}) {
    auto plain = DecryptGroupMessage(contact_store, group, Addr(*own_), sent[i]);
    ASSERT_TRUE(plain) << i << ": " << plain.error().Message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), std::vector<std::string>({"one", "two", "three"})[i]);
  }
}

TEST_F(SignalStoreTest, StoreFailuresBecomeErrorsNotCrashes) {
  OpenSessionAndSend("x");
  ASSERT_TRUE(own_->Delete(Context()));
  auto s = StoreOf(*own_);
  auto ct = EncryptMessage(s, Addr(*contact_), AsBytes("after delete"));
  ASSERT_FALSE(ct);
  EXPECT_NE(ct.error().Message().find("invalid use of deleted device"), std::string::npos) << ct.error().Message();
}

}  // namespace
}  // namespace kestrel::e2e
