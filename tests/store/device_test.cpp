/*
 * Exercises the Device methods that turn signal addresses and library records into calls on the
 * key stores, using one device that the fixture saves before each test. Many tests go in through
 * the device and look at the result through a store handle or plain SQL, which also pins down the
 * row keys. Session caching hangs on the context: WithCachedSessions returns one that carries the
 * cache, LoadSession and StoreSession work on that cache when given it, and PutCachedSessions
 * writes the changes to the table.
 */
#include <gtest/gtest.h>

#include "store/device.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

class DeviceTest : public StoreFixture {
 protected:
  void SetUp() override {
    // The base class goes first, because `container_` on the next line belongs to it.
    StoreFixture::SetUp();
    device_ = SaveNewDevice(*container_, "1000:5@s.whatsapp.net");
  }
  types::SignalAddress Addr(const char* jid) { return MustJID(jid).SignalAddress(); }
  std::shared_ptr<Device> device_;
};

TEST_F(DeviceTest, IdentityAndPreKeyAdapters) {
  Key32 key;
  key.fill(4);
  // No identity is stored for this address yet, so the first key is trusted. Once it is saved, a
  // different key is not.
  EXPECT_TRUE(device_->IsTrustedIdentity(ctx_, Addr("77@lid"), key).value());
  ASSERT_TRUE(device_->SaveIdentity(ctx_, Addr("77@lid"), key));
  // The _1 marks a lid user, which keeps 77@lid apart from the phone number user 77, whose key is
  // 77:0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_identity_keys WHERE their_id='77_1:0'"), 1);
  Key32 other;
  other.fill(5);
  EXPECT_FALSE(device_->IsTrustedIdentity(ctx_, Addr("77@lid"), other).value());

  // This key is held by the device itself, under ID 1; another ID gives an empty optional.
  EXPECT_EQ(device_->LoadSignedPreKey(1), device_->SignedPreKey);
  EXPECT_FALSE(device_->LoadSignedPreKey(2).has_value());
  auto pk = device_->PreKeys->GenOnePreKey(ctx_).value();
  EXPECT_EQ(device_->LoadPreKey(ctx_, pk.KeyID).value(), pk);
  ASSERT_TRUE(device_->RemovePreKey(ctx_, pk.KeyID));
  // A prekey that is gone is not an error: the Result succeeds and holds an empty optional.
  EXPECT_FALSE(device_->LoadPreKey(ctx_, pk.KeyID).value().has_value());
}

TEST_F(DeviceTest, SessionsRoundTripThroughTheLibraryForm) {
  auto fresh = device_->LoadSession(ctx_, Addr("77:2@s.whatsapp.net"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // An address without a session loads as a fresh record. Loading stores nothing, so
  // ContainsSession stays false until StoreSession.
  EXPECT_EQ(session_record_is_fresh(fresh->get()), 1);
  EXPECT_FALSE(device_->ContainsSession(ctx_, Addr("77:2@s.whatsapp.net")).value());
  ASSERT_TRUE(device_->StoreSession(ctx_, Addr("77:2@s.whatsapp.net"), *fresh));
  EXPECT_TRUE(device_->ContainsSession(ctx_, Addr("77:2@s.whatsapp.net")).value());
  auto stored = device_->Sessions->GetSession(ctx_, "77:2").value();
  auto again = device_->LoadSession(ctx_, Addr("77:2@s.whatsapp.net"));
  ASSERT_TRUE(again);
  // Loading and serializing again must give exactly the bytes in the table.
  EXPECT_EQ(again->Serialize().value(), stored);

  // Goes straight to the store, which takes any bytes, to plant a record that cannot be decoded.
  // Only the start of the message is compared, as the decoder's own reason follows it.
  ASSERT_TRUE(device_->Sessions->PutSession(ctx_, "78:0", Bytes{0xff, 0xff, 0xff}));
  auto bad = device_->LoadSession(ctx_, Addr("78@s.whatsapp.net"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to deserialize session with 78:0: ")) << bad.error().Message();
}

TEST_F(DeviceTest, SenderKeysRoundTrip) {
  SenderKeyName name{"123-456@g.us", Addr("77:2@s.whatsapp.net")};
  auto fresh = device_->LoadSenderKey(ctx_, name);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(device_->StoreSenderKey(ctx_, name, *fresh));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sender_keys WHERE chat_id='123-456@g.us' AND sender_id='77:2'"), 1);
  EXPECT_TRUE(device_->LoadSenderKey(ctx_, name));
  // Replaces the good row stored above, since group and sender are the same.
  ASSERT_TRUE(device_->SenderKeys->PutSenderKey(ctx_, name.GroupID, "77:2", Bytes{0xff, 0xff}));
  auto bad = device_->LoadSenderKey(ctx_, name);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to deserialize sender key from 77:2 for 123-456@g.us: "));
}

TEST_F(DeviceTest, AdapterErrorsNameTheAddress) {
  // After Delete the stores refuse every call below with the same cause, so each message shows the
  // prefix its adapter adds.
  ASSERT_TRUE(device_->Delete(ctx_));
  Key32 key{};
  EXPECT_EQ(device_->LoadSession(ctx_, Addr("77@s.whatsapp.net")).error().Message(),
            "failed to load session with 77:0: invalid use of deleted device");
  EXPECT_EQ(device_->SaveIdentity(ctx_, Addr("77@s.whatsapp.net"), key).error().Message(),
            "failed to save identity of 77:0: invalid use of deleted device");
  EXPECT_EQ(device_->IsTrustedIdentity(ctx_, Addr("77@s.whatsapp.net"), key).error().Message(),
            "failed to check if 77:0's identity is trusted: invalid use of deleted device");
  EXPECT_EQ(device_->LoadPreKey(ctx_, 7).error().Message(), "failed to load prekey 7: invalid use of deleted device");
  EXPECT_EQ(device_->RemovePreKey(ctx_, 7).error().Message(),
            "failed to remove prekey 7: invalid use of deleted device");
  EXPECT_EQ(device_->ContainsSession(ctx_, Addr("77@s.whatsapp.net")).error().Message(),
            "failed to check if store has session for 77:0: invalid use of deleted device");
  SenderKeyName name{"1@g.us", Addr("77@s.whatsapp.net")};
  EXPECT_EQ(device_->LoadSenderKey(ctx_, name).error().Message(),
            "failed to load sender key from 77:0 for 1@g.us: invalid use of deleted device");
  // The added prefix keeps the cause inside, so callers can still test for it with Is.
  EXPECT_TRUE(Is(device_->LoadSenderKey(ctx_, name).error(), kErrInvalidUseOfDeletedDevice));
}

TEST_F(DeviceTest, CachedSessionsAreWrittenOnceAtTheEnd) {
  auto existing = SessionRecord::New().value();
  // Stored before the triggers exist, so this insert is not counted.
  ASSERT_TRUE(device_->Sessions->PutSession(ctx_, "77:0", existing.Serialize().value()));
  // Every row the session table gains or changes from here on is counted.
  ASSERT_TRUE(db_->ExecScript(ctx_,
                              "CREATE TABLE session_writes (n INTEGER);"
                              "INSERT INTO session_writes VALUES (0);"
                              "CREATE TRIGGER count_insert AFTER INSERT ON kestrel_sessions "
                              "BEGIN UPDATE session_writes SET n=n+1; END;"
                              "CREATE TRIGGER count_update AFTER UPDATE ON kestrel_sessions "
                              "BEGIN UPDATE session_writes SET n=n+1; END;"));
  auto writes = [&] { return Count("SELECT n FROM session_writes"); };

  auto empty = device_->WithCachedSessions(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  // With no addresses there is nothing to cache, and the context comes back with the state it had.
  EXPECT_EQ(empty->second.state(), ctx_.state());

  auto cached = device_->WithCachedSessions(ctx_, {"77:0", "77:1"});
  ASSERT_TRUE(cached) << cached.error().Message();
  auto& [found, cctx] = *cached;
  // Both addresses are reported, with false for the one that has no row.
  EXPECT_EQ(found, (std::map<std::string, bool>{{"77:0", true}, {"77:1", false}}));
  auto rec = device_->LoadSession(cctx, Addr("77:1@s.whatsapp.net")).value();
  ASSERT_TRUE(device_->StoreSession(cctx, Addr("77:1@s.whatsapp.net"), rec));
  // Stored twice to show that the cache merges writes: the count stays 0 until the flush and is
  // then 1. That one is 77:1; 77:0 was cached but not changed, so it is not written back.
  ASSERT_TRUE(device_->StoreSession(cctx, Addr("77:1@s.whatsapp.net"), rec));
  EXPECT_EQ(writes(), 0);
  // `ctx_` carries no cache, so this looks at the table itself.
  EXPECT_FALSE(device_->Sessions->HasSession(ctx_, "77:1").value());
  ASSERT_TRUE(device_->PutCachedSessions(cctx));
  EXPECT_EQ(writes(), 1);
  EXPECT_TRUE(device_->Sessions->HasSession(ctx_, "77:1").value());
  // Emptied: a second flush writes nothing, and a context without a cache does nothing.
  ASSERT_TRUE(device_->PutCachedSessions(cctx));
  ASSERT_TRUE(device_->PutCachedSessions(ctx_));
  EXPECT_EQ(writes(), 1);
}

TEST_F(DeviceTest, UndecodableSessionIsLeftOutOfTheCache) {
  auto log = std::make_shared<MemoryLogger>();
  device_->Log = log;
  ASSERT_TRUE(device_->Sessions->PutSession(ctx_, "77:0", Bytes{0xff, 0xff, 0xff}));
  auto cached = device_->WithCachedSessions(ctx_, {"77:0"});
  ASSERT_TRUE(cached);
  // One bad row does not fail the whole call. Its address is missing from the map, neither true
  // nor false, and the log tells why.
  EXPECT_TRUE(cached->first.empty());
  EXPECT_TRUE(log->Contains("Failed to deserialize session"));
}

}  // namespace
}  // namespace kestrel::store
