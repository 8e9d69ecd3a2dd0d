#include "protocol/e2e/prekey_bundle.h"

#include <gtest/gtest.h>

#include "e2e_test_util.h"

namespace kestrel::e2e {
namespace {

using binary::Node;
using binary::Nodes;

Node B(std::string tag, Bytes b) { return Node{std::move(tag), {}, std::move(b)}; }
Node L(std::string tag, Nodes children) { return Node{std::move(tag), {}, std::move(children)}; }
Node T(std::string tag, std::string text) { return Node{std::move(tag), {}, std::move(text)}; }

Node KeyNode(Bytes id, Bytes value) { return L("key", {B("id", std::move(id)), B("value", std::move(value))}); }
Node SKeyNode(Bytes id, Bytes value, Bytes sig) {
  return L("skey", {B("id", std::move(id)), B("value", std::move(value)), B("signature", std::move(sig))});
}

Node UserNode(Nodes key_children, bool wrapped) {
  Nodes children = {B("registration", {0, 0, 0x30, 0x39})};
  if (wrapped) {
    children.push_back(L("keys", std::move(key_children)));
  } else {
    for (auto& c : key_children) children.push_back(std::move(c));
  }
  return L("user", std::move(children));
}

Nodes GoodKeys() {
  return {B("identity", Bytes(32, 0x11)), KeyNode({0, 0, 7}, Bytes(32, 0x22)),
          SKeyNode({0, 0, 1}, Bytes(32, 0x33), Bytes(64, 0x44))};
}

TEST(PreKeyNodeTest, IdKeepsTheLow24BitsBigEndian) {
  store::PreKey pk;
  pk.KeyID = 0x01020304;
  pk.KeyPair.Pub.fill(9);
  Node n = preKeyToNode(pk);
  EXPECT_EQ(n.Tag, "key");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(n.GetChildren()[0], B("id", {0x02, 0x03, 0x04}));
  EXPECT_EQ(n.GetChildren()[1], B("value", Bytes(32, 9)));
  EXPECT_TRUE(n.Attrs.empty());

  auto back = nodeToPreKey(KeyNode({0x02, 0x03, 0x04}, Bytes(32, 9)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeyID, 0x00020304u);
  EXPECT_FALSE(back->Signature);
}

TEST(PreKeyNodeTest, SignedPreKeyHasSignatureChild) {
  store::PreKey pk;
  pk.KeyID = 1;
  pk.Signature = store::Signature64{};
  pk.Signature->fill(0xEE);
  Node n = preKeyToNode(pk);
  EXPECT_EQ(n.Tag, "skey");
  ASSERT_EQ(n.GetChildren().size(), 3u);
  EXPECT_EQ(n.GetChildren()[2], B("signature", Bytes(64, 0xEE)));
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Signature, pk.Signature);
}

TEST(PreKeyNodeTest, ErrorTable) {
  struct Case {
    Node node;
    const char* want;
  } cases[] = {
      {L("key", {B("value", Bytes(32))}), "prekey node doesn't contain ID tag"},
      {L("key", {T("id", "abc"), B("value", Bytes(32))}), "prekey ID has unexpected content (string)"},
      {L("key", {B("id", {1, 2, 3, 4}), B("value", Bytes(32))}), "prekey ID has unexpected number of bytes (4, expected 3)"},
      {L("key", {B("id", {1, 2, 3})}), "prekey node doesn't contain value tag"},
      {L("key", {B("id", {1, 2, 3}), L("value", {})}), "prekey value has unexpected content ([]binary.Node)"},
      {L("key", {B("id", {1, 2, 3}), B("value", Bytes(31))}),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {L("skey", {B("id", {1, 2, 3}), B("value", Bytes(32))}), "prekey node doesn't contain signature tag"},
      {L("skey", {B("id", {1, 2, 3}), B("value", Bytes(32)), T("signature", "x")}),
       "prekey signature has unexpected content (string)"},
      {L("skey", {B("id", {1, 2, 3}), B("value", Bytes(32)), B("signature", Bytes(63))}),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& c : cases) {
    auto r = nodeToPreKey(c.node);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(PreKeyBundleTest, WrappedAndFlatAnswersParseAlike) {
  auto wrapped = nodeToPreKeyBundle(4, UserNode(GoodKeys(), true));
  auto flat = nodeToPreKeyBundle(4, UserNode(GoodKeys(), false));
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  ASSERT_TRUE(flat) << flat.error().Message();
  EXPECT_EQ(*wrapped, *flat);
  EXPECT_EQ(wrapped->RegistrationID, 12345u);
  EXPECT_EQ(wrapped->DeviceID, 4u);
  EXPECT_EQ(wrapped->PreKeyID, 7u);
  EXPECT_EQ(wrapped->SignedPreKeyID, 1u);
  EXPECT_EQ(wrapped->IdentityKey[0], 0x11);
  EXPECT_EQ(wrapped->SignedPreKeySignature[63], 0x44);
}

TEST(PreKeyBundleTest, WithoutOneTimeKey) {
  Nodes keys = GoodKeys();
  keys.erase(keys.begin() + 1);
  auto b = nodeToPreKeyBundle(0, UserNode(keys, true));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE(b->PreKeyID);
  EXPECT_FALSE(b->PreKeyPub);
}

TEST(PreKeyBundleTest, ErrorTable) {
  Nodes no_skey = GoodKeys();
  no_skey.pop_back();
  Nodes short_identity = GoodKeys();
  short_identity[0] = B("identity", Bytes(31, 1));
  Nodes bad_key = GoodKeys();
  bad_key[1] = KeyNode({0, 7}, Bytes(32, 0x22));
  Nodes bad_skey = GoodKeys();
  bad_skey[2] = SKeyNode({0, 0, 1}, Bytes(32, 0x33), Bytes(10, 0x44));

  Node with_error = UserNode(GoodKeys(), true);
  Node err;
  err.Tag = "error";
  err.Attrs["code"] = std::string("404");
  err.Attrs["text"] = std::string("item-not-found");
  std::get<Nodes>(with_error.Content).push_back(err);

  Node short_registration = UserNode(GoodKeys(), true);
  std::get<Nodes>(short_registration.Content)[0] = B("registration", {1, 2, 3});

  struct Case {
    Node node;
    std::string want;
  } cases[] = {
      {with_error, "got error getting prekeys: " + err.String()},
      {short_registration, "invalid registration ID in prekey response"},
      {L("user", {}), "invalid registration ID in prekey response"},
      {UserNode(short_identity, true), "invalid identity key in prekey response"},
      {UserNode(bad_key, false), "invalid prekey in prekey response: prekey ID has unexpected number of bytes (2, expected 3)"},
      {UserNode(no_skey, true), "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {UserNode(bad_skey, true),
       "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes (10, expected 64)"},
  };
  for (const auto& c : cases) {
    auto r = nodeToPreKeyBundle(0, c.node);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(PreKeyUploadTest, ContentLayout) {
  TempDB db;
  auto c = db.Open();
  ASSERT_TRUE(c);
  auto d = NewSavedDevice(*c, "1:1@s.whatsapp.net");
  d->RegistrationID = 0x0A0B0C0D;
  auto keys = d->PreKeys->GetOrGenPreKeys(Context(), 3);
  ASSERT_TRUE(keys);
  Nodes content = preKeyUploadContent(*d, *keys);
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0], B("registration", {0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(content[1], B("type", {0x05}));
  EXPECT_EQ(content[2], B("identity", Bytes(d->IdentityKey.Pub.begin(), d->IdentityKey.Pub.end())));
  EXPECT_EQ(content[3].Tag, "list");
  ASSERT_EQ(content[3].GetChildren().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(content[3].GetChildren()[i], preKeyToNode((*keys)[i]));
  EXPECT_EQ(content[4], preKeyToNode(d->SignedPreKey));
  EXPECT_EQ(content[4].Tag, "skey");
}

}  // namespace
}  // namespace kestrel::e2e
