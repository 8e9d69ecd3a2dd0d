/*
 * Tests the container and the device records it hands out, on each engine the fixture is set up
 * for. A record starts with keys but no ID, can be saved once it has one, and gives access to the
 * stores for its own sessions, keys, contacts and tokens. Deleting it clears the ID and changes
 * how those stores answer. The cases act through the record and then check both what the calls
 * return and the rows left in the tables.
 */
#include <gtest/gtest.h>

#include "store/container.h"
#include "store/noop_store.h"
#include "store/sql_store.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

class ContainerTest : public EngineFixture {};

TEST_P(ContainerTest, NewDeviceHasFreshSignedKeys) {
  auto d = container_->NewDevice();
  EXPECT_FALSE(d->ID.has_value());
  EXPECT_FALSE(d->Initialized);
  EXPECT_EQ(d->SignedPreKey.KeyID, 1u);
  EXPECT_EQ(d->AdvSecretKey.size(), 32u);
  // The signature covers the byte 0x05 followed by the public key, not the bare key, and it
  // verifies against the identity key.
  Bytes message = {0x05};
  message.insert(message.end(), d->SignedPreKey.KeyPair.Pub.begin(), d->SignedPreKey.KeyPair.Pub.end());
  EXPECT_TRUE(VerifySignature(d->IdentityKey.Pub, message, *d->SignedPreKey.Signature).value());
  EXPECT_NE(d->NoiseKey, d->IdentityKey);
}

TEST_P(ContainerTest, PutDeviceNeedsID) {
  auto d = container_->NewDevice();
  // Saving and deleting both refuse a record without an ID, with the same message.
  auto st = container_->PutDevice(ctx_, *d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "device JID must be known before accessing database");
  EXPECT_EQ(container_->DeleteDevice(ctx_, *d).error().Message(), "device JID must be known before accessing database");
}

TEST_P(ContainerTest, DeviceRoundTripsAllColumns) {
  auto d = container_->NewDevice();
  // This ID has a part after the dot and one after the colon, so the round trip shows that both
  // survive being stored and looked up.
  d->ID = MustJID("1234.1:9@s.whatsapp.net");
  d->LID = MustJID("5555:9@lid");
  d->Account.set_details("details-bytes");
  d->Account.set_accountsignature(std::string(64, 'a'));
  d->Account.set_accountsignaturekey(std::string(32, 'k'));
  d->Account.set_devicesignature(std::string(64, 'd'));
  d->Platform = "android";
  d->BusinessName = "Shop";
  d->PushName = "Me";
  d->LIDMigrationTimestamp = 1700000000;
  d->CompanionMetaNonce = "nonce";
  // Gives 0x00, 0x11, 0x22 and so on up to 0xff. All sixteen bytes differ, so a wrong byte order
  // would show in the UUID text compared below.
  for (size_t i = 0; i < d->FacebookUUID.size(); i++) d->FacebookUUID[i] = static_cast<uint8_t>(i * 17);
  ASSERT_TRUE(d->Save(ctx_));
  EXPECT_TRUE(d->Initialized);

  auto loaded = container_->GetDevice(ctx_, *d->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_NE(*loaded, nullptr);
  const Device& l = **loaded;
  EXPECT_EQ(l.ID, d->ID);
  EXPECT_EQ(l.LID, d->LID);
  EXPECT_EQ(l.RegistrationID, d->RegistrationID);
  EXPECT_EQ(l.NoiseKey, d->NoiseKey);
  EXPECT_EQ(l.IdentityKey, d->IdentityKey);
  EXPECT_EQ(l.SignedPreKey, d->SignedPreKey);
  EXPECT_EQ(l.AdvSecretKey, d->AdvSecretKey);
  EXPECT_EQ(l.Account.details(), "details-bytes");
  EXPECT_EQ(l.Account.accountsignature(), std::string(64, 'a'));
  EXPECT_EQ(l.Account.accountsignaturekey(), std::string(32, 'k'));
  EXPECT_EQ(l.Account.devicesignature(), std::string(64, 'd'));
  EXPECT_EQ(l.Platform, "android");
  EXPECT_EQ(l.BusinessName, "Shop");
  EXPECT_EQ(l.PushName, "Me");
  EXPECT_EQ(l.FacebookUUID, d->FacebookUUID);
  EXPECT_EQ(l.LIDMigrationTimestamp, 1700000000);
  EXPECT_EQ(l.CompanionMetaNonce, "nonce");
  EXPECT_TRUE(l.Initialized);
  // A loaded record must come with its stores attached. Its LID map is the container's own object,
  // not a second one with a separate cache.
  EXPECT_NE(l.Sessions, nullptr);
  EXPECT_EQ(l.LIDs, container_->LIDMap());
  // The UUID is kept in its text form; an all-zero one is NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_device WHERE facebook_uuid='00112233-4455-6677-8899-aabbccddeeff'"), 1);

  auto all = container_->GetAllDevices(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  // An unknown device is not an error: the call succeeds and holds a null pointer, so callers have
  // to check both.
  auto missing = container_->GetDevice(ctx_, MustJID("1:1@s.whatsapp.net"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

TEST_P(ContainerTest, SecondSaveKeepsStoredKeys) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  KeyPair original = d->IdentityKey;
  uint32_t reg = d->RegistrationID;
  // Changes two values that are fixed at the first save and two that may change later. The second
  // save succeeds, yet the stored identity key and registration ID stay as they were, while the
  // push name and platform are updated.
  d->IdentityKey = NewKeyPair();
  d->RegistrationID = reg + 1;
  d->PushName = "New name";
  d->Platform = "ios";
  ASSERT_TRUE(d->Save(ctx_));
  auto loaded = container_->GetDevice(ctx_, *d->ID);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->IdentityKey, original);
  EXPECT_EQ((*loaded)->RegistrationID, reg);
  EXPECT_EQ((*loaded)->PushName, "New name");
  EXPECT_EQ((*loaded)->Platform, "ios");
}

TEST_P(ContainerTest, IllegalKeyLengthFailsToLoad) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  // The table's own check has to go first, since it would refuse a key of 31 bytes and the loading
  // code would never see one.
  DropCheck("kestrel_device", "identity_key");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE kestrel_device SET identity_key=$1", {Bytes(31, 7)}));
  auto loaded = container_->GetDevice(ctx_, *d->ID);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "database returned byte array with illegal length");
  EXPECT_TRUE(Is(loaded.error(), kErrInvalidLength));
  // One bad row fails the whole list; it is not skipped.
  EXPECT_FALSE(container_->GetAllDevices(ctx_));
}

TEST_P(ContainerTest, DeleteCascadesButKeepsTokensAndLIDMap) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  auto other = SaveNewDevice(*container_, "3:4@s.whatsapp.net");
  auto user = MustJID("77@s.whatsapp.net");
  // Both devices store a session under the same address, so a delete that went by address alone
  // would also remove the other one. Of the two rows, one must remain.
  ASSERT_TRUE(d->Sessions->PutSession(ctx_, "77:0", Bytes{1}));
  ASSERT_TRUE(other->Sessions->PutSession(ctx_, "77:0", Bytes{2}));
  ASSERT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx_, 3));
  ASSERT_TRUE(d->Contacts->PutPushName(ctx_, user, "Friend"));
  // This token and the mapping below are expected to outlast the device, unlike the sessions,
  // pre-keys and contacts.
  ASSERT_TRUE(d->PrivacyTokens->PutPrivacyTokens(ctx_, {{user, Bytes{9}, TimePoint(std::chrono::seconds(100)), {}}}));
  ASSERT_TRUE(d->LIDs->PutLIDMapping(ctx_, MustJID("88@lid"), user));

  ASSERT_TRUE(d->Delete(ctx_));
  EXPECT_TRUE(d->Deleted);
  EXPECT_FALSE(d->ID.has_value());
  EXPECT_TRUE(d->LID.IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions WHERE our_jid='1:2@s.whatsapp.net'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_pre_keys"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_contacts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_privacy_tokens"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 1);

  // The record stays usable only for what outlives it.
  auto session = d->Sessions->GetSession(ctx_, "77:0");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "invalid use of deleted device");
  EXPECT_TRUE(Is(session.error(), kErrInvalidUseOfDeletedDevice));
  // The ID has been cleared as well, so this message shows that deletion is reported ahead of the
  // missing ID.
  EXPECT_EQ(d->Save(ctx_).error().Message(), "invalid use of deleted device");
  auto lid = d->LIDs->GetLIDForPN(ctx_, user);
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->String(), "88@lid");
  EXPECT_TRUE(d->Delete(ctx_));  // a second delete does nothing
}

TEST_P(ContainerTest, DeletedDeviceEventBufferDoesNothing) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  ASSERT_TRUE(d->Delete(ctx_));
  Hash32 hash{};
  // The event buffer of a deleted device accepts writes and drops them, and reads succeed with
  // nothing found. The other stores return an error instead, as the pre-key call at the end shows.
  EXPECT_TRUE(d->EventBuffer->PutBufferedEvent(ctx_, hash, Bytes{1}, TimePoint{}));
  auto ev = d->EventBuffer->GetBufferedEvent(ctx_, hash);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->has_value());
  bool ran = false;
  // The callback still has to run, since the caller's work is inside it, but no transaction is
  // opened around it.
  ASSERT_TRUE(d->EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
    ran = true;
    EXPECT_FALSE(db_->InTxn(tx));
    return Ok();
  }));
  EXPECT_TRUE(ran);
  auto out = d->EventBuffer->GetOutgoingEvent(ctx_, MustJID("1@s.whatsapp.net"), {}, "id");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->second.empty());
  EXPECT_TRUE(d->EventBuffer->DeleteOldBufferedHashes(ctx_));
  EXPECT_EQ(d->PreKeys->UploadedPreKeyCount(ctx_).error().Message(), "invalid use of deleted device");
}

TEST_P(ContainerTest, FailedDeleteChangesNothing) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  // With the database closed the delete cannot succeed. The record must then keep its ID and stay
  // unmarked, because its row has not been removed.
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(d->Delete(ctx_));
  EXPECT_FALSE(d->Deleted);
  EXPECT_TRUE(d->ID.has_value());
}

TEST_P(ContainerTest, GetAltJID) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  ASSERT_TRUE(d->LIDs->PutLIDMapping(ctx_, MustJID("88@lid"), MustJID("77@s.whatsapp.net")));
  // The server part picks the direction: a phone number gives the LID and a LID gives the number,
  // each with the device of the input, so 77:3 becomes 88:3.
  EXPECT_EQ(d->GetAltJID(ctx_, MustJID("77:3@s.whatsapp.net"))->String(), "88:3@lid");
  EXPECT_EQ(d->GetAltJID(ctx_, MustJID("88@lid"))->String(), "77@s.whatsapp.net");
  // A group has no counterpart, and the answer is an empty JID, not an error. A LID without a
  // mapping gets the same answer.
  auto group = d->GetAltJID(ctx_, MustJID("123-456@g.us"));
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->IsEmpty());
  EXPECT_TRUE(d->GetAltJID(ctx_, MustJID("99@lid"))->IsEmpty());
}

TEST_P(ContainerTest, DevicePrintsNoKeys) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  // Each verb can take its own path through the formatter, so all three must show the redaction
  // mark. The private key is searched for in hex and the secret in its %v form.
  for (const char* verb : {"%v", "%+v", "%#v"}) {
    std::string text = Sprintf(verb, *d);
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    EXPECT_EQ(text.find(Sprintf("%x", d->IdentityKey.Priv)), std::string::npos) << text;
    EXPECT_EQ(text.find(Sprintf("%v", d->AdvSecretKey)), std::string::npos) << text;
  }
}

// Two accounts in one database: each device sees only its own rows; only the LID map is shared.
TEST_P(ContainerTest, TwoDevicesSeeOnlyTheirOwnData) {
  auto a = SaveNewDevice(*container_, "1000:1@s.whatsapp.net");
  // The second account gets its own database object and container, as a separate process would, so
  // it can see the first account's data only through the shared tables.
  auto other = test_db_->Open().value();
  auto second = Container::NewWithDB(other, test_db_->dialect(), nullptr).value();
  auto b = SaveNewDevice(*second, "2000:1@s.whatsapp.net");
  const auto peer = MustJID("555@s.whatsapp.net");
  // One entry goes into each store of the first device. The second device then asks for the same
  // addresses and ids, so a query that left out the owner would find them.
  ASSERT_TRUE(a->Sessions->PutSession(ctx_, "555:0", Bytes{1}));
  ASSERT_TRUE(a->Identities->PutIdentity(ctx_, "555:0", Key32{}));
  ASSERT_TRUE(a->PreKeys->GetOrGenPreKeys(ctx_, 3));
  ASSERT_TRUE(a->Contacts->PutPushName(ctx_, peer, "Peer"));
  ASSERT_TRUE(a->SenderKeys->PutSenderKey(ctx_, "g@g.us", "555:0", Bytes{2}));
  ASSERT_TRUE(a->MsgSecrets->PutMessageSecret(ctx_, peer, peer, "m1", Bytes{3}));
  ASSERT_TRUE(a->PrivacyTokens->PutPrivacyTokens(ctx_, {{peer, Bytes{4}, TimePoint(std::chrono::seconds(5)), {}}}));
  ASSERT_TRUE(a->LIDs->PutLIDMapping(ctx_, MustJID("777@lid"), peer));

  EXPECT_TRUE(b->Sessions->GetSession(ctx_, "555:0").value().empty());
  EXPECT_FALSE(b->Sessions->HasSession(ctx_, "555:0").value());
  // The address that was asked for counts as empty, not as an error.
  EXPECT_TRUE(b->Sessions->GetManySessions(ctx_, {"555:0"}).value()["555:0"].empty());
  // The second device has no identity on record for this address, so the key is accepted. The
  // first device's row must not be used for the comparison.
  EXPECT_TRUE(b->Identities->IsTrustedIdentity(ctx_, "555:0", Key32{1}).value());
  EXPECT_EQ(b->PreKeys->UploadedPreKeyCount(ctx_).value(), 0);
  // Pre-key ids are counted for each device, so the first device's key 1 must not turn up here.
  EXPECT_EQ(b->PreKeys->GetPreKey(ctx_, 1).value(), std::nullopt);
  EXPECT_FALSE(b->Contacts->GetContact(ctx_, peer).value().Found);
  EXPECT_TRUE(b->Contacts->GetAllContacts(ctx_).value().empty());
  EXPECT_TRUE(b->SenderKeys->GetSenderKey(ctx_, "g@g.us", "555:0").value().empty());
  EXPECT_TRUE(b->MsgSecrets->GetMessageSecret(ctx_, peer, peer, "m1").value().first.empty());
  EXPECT_FALSE(b->PrivacyTokens->GetPrivacyToken(ctx_, peer).value().has_value());
  // Fresh keys of the second device start at id 1 and deleting it leaves the first alone.
  EXPECT_EQ(b->PreKeys->GenOnePreKey(ctx_).value().KeyID, 1u);
  ASSERT_TRUE(b->Delete(ctx_));
  // The second device was deleted through another container; the first one's session and contact
  // have to be untouched.
  EXPECT_EQ(a->Sessions->GetSession(ctx_, "555:0").value(), Bytes{1});
  EXPECT_TRUE(a->Contacts->GetContact(ctx_, peer).value().Found);
  // The LID map is the one thing the accounts share.
  EXPECT_EQ(second->LIDMap()->GetLIDForPN(ctx_, peer).value().String(), "777@lid");
  // Only the first device is left, and its container sees the delete made through the other one.
  EXPECT_EQ(container_->GetAllDevices(ctx_).value().size(), 1u);
}

// GoogleTest runs TEST_P cases only for a suite that has been instantiated, so the cases above
// depend on this line.
KESTREL_ALL_ENGINES(ContainerTest);

}  // namespace
}  // namespace kestrel::store
