// The device's store handles while other threads use them: the first save
// and Delete run as readers copy the handles and call through them.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

using namespace std::chrono_literals;

Context WithTestDeadline() { return WithTimeout(Context::Background(), 10s).first; }

// Set once `count` threads have arrived.
class Arrivals {
 public:
  explicit Arrivals(int count) : left_(count) {}
  void Arrive() {
    if (--left_ == 0) all_.Set();
  }
  bool Wait() { return static_cast<bool>(all_.Wait(WithTestDeadline())); }

 private:
  std::atomic<int> left_;
  Event all_;
};

class DeviceHandlesTest : public StoreFixture {
 protected:
  std::shared_ptr<Device> NewUnsavedDevice() {
    auto d = container_->NewDevice();
    d->ID = MustJID("1:2@s.whatsapp.net");
    d->Account.set_details("details");
    d->Account.set_accountsignature(std::string(64, 'a'));
    d->Account.set_accountsignaturekey(std::string(32, 'k'));
    d->Account.set_devicesignature(std::string(64, 'd'));
    return d;
  }
};

// Each reader sees the stores go from "no JID yet" to working to deleted,
// never back; TSan checks that no handle or flag is written under them.
TEST_F(DeviceHandlesTest, ReadersDuringFirstSaveAndDeleteSeeOneWayChanges) {
  auto d = NewUnsavedDevice();
  constexpr int kReaders = 4;
  constexpr int kCalls = 300;
  Event go;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      ASSERT_TRUE(go.Wait(WithTestDeadline()));
      const std::string address = std::to_string(r) + ":0";
      int phase = 0;  // 0 unbound, 1 working, 2 deleted
      for (int i = 0; i < kCalls; i++) {
        auto sessions = d->Sessions;
        bool deleted_before = d->Deleted;
        auto has = sessions->HasSession(Context(), address);
        int now = has                                              ? 1
                  : Is(has.error(), kErrDeviceIDMustBeSet)         ? 0
                  : Is(has.error(), kErrInvalidUseOfDeletedDevice) ? 2
                                                                   : -1;
        ASSERT_NE(now, -1) << has.error().Message();
        ASSERT_GE(now, phase) << "call " << i;
        if (deleted_before) {
          ASSERT_EQ(now, 2);
        }
        phase = now;
        auto lid = d->LIDs->GetLIDForPN(Context(), MustJID("77@s.whatsapp.net"));
        ASSERT_TRUE(lid) << lid.error().Message();
      }
    });
  }
  go.Set();
  EXPECT_TRUE(d->Save(ctx_));
  EXPECT_TRUE(d->Delete(ctx_));
  for (auto& t : readers) t.join();
  EXPECT_TRUE(d->Deleted);
  EXPECT_TRUE(d->Initialized);
}

// A handle copied before the first save reaches the SQL stores after it, and
// one copied before Delete fails afterwards instead of writing for a device
// that is gone.
TEST_F(DeviceHandlesTest, CopiesTakenEarlierFollowTheRecord) {
  auto d = NewUnsavedDevice();
  constexpr int kReaders = 3;
  Arrivals copied_before_save(kReaders), copied_before_delete(kReaders);
  Event saved, deleted;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      const std::string address = std::to_string(r) + ":0";
      auto sessions = d->Sessions;
      auto early = sessions->PutSession(Context(), address, Bytes{1});
      EXPECT_TRUE(!early && Is(early.error(), kErrDeviceIDMustBeSet));
      copied_before_save.Arrive();
      ASSERT_TRUE(saved.Wait(WithTestDeadline()));
      auto st = sessions->PutSession(Context(), address, Bytes{1});
      EXPECT_TRUE(st) << st.error().Message();

      auto identities = d->Identities;
      copied_before_delete.Arrive();
      ASSERT_TRUE(deleted.Wait(WithTestDeadline()));
      auto late = sessions->PutSession(Context(), address, Bytes{2});
      ASSERT_FALSE(late);
      EXPECT_TRUE(Is(late.error(), kErrInvalidUseOfDeletedDevice)) << late.error().Message();
      auto trusted = identities->IsTrustedIdentity(Context(), address, Key32{});
      ASSERT_FALSE(trusted);
      EXPECT_TRUE(Is(trusted.error(), kErrInvalidUseOfDeletedDevice)) << trusted.error().Message();
    });
  }
  // The readers give up at their own deadline if a step here fails.
  EXPECT_TRUE(copied_before_save.Wait());
  EXPECT_TRUE(d->Save(ctx_));
  saved.Set();
  EXPECT_TRUE(copied_before_delete.Wait());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), kReaders);
  EXPECT_TRUE(d->Delete(ctx_));
  deleted.Set();
  for (auto& t : readers) t.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), 0);
}

// A first save that the database refuses leaves the stores unbound, so a
// later save binds them to the JID that was really stored.
TEST_F(DeviceHandlesTest, RefusedFirstSaveBindsNothing) {
  auto d = NewUnsavedDevice();
  ASSERT_TRUE(
      db_->ExecScript(ctx_,
                      "CREATE TRIGGER refuse_first BEFORE INSERT ON kestrel_device WHEN NEW.jid='1:2@s.whatsapp.net' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(d->Save(ctx_));
  EXPECT_FALSE(d->Initialized);
  EXPECT_TRUE(Is(d->Sessions->HasSession(ctx_, "7:0").error(), kErrDeviceIDMustBeSet));

  d->ID = MustJID("3:4@s.whatsapp.net");
  ASSERT_TRUE(d->Save(ctx_));
  ASSERT_TRUE(d->Sessions->PutSession(ctx_, "7:0", Bytes{1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions WHERE our_jid='3:4@s.whatsapp.net'"), 1);
}

}  // namespace
}  // namespace kestrel::store
