// The history queue: its bound, the idle end of the consumer task and its
// restart when work arrives as it stops. Latches hold the consumer at the
// racy points; the idle wait runs on a manual clock.
#include "base/sync.h"

#include "tests/protocol/history/history_fixture.h"

namespace kestrel::history {
namespace {

// A gate that one side waits at (for at most 10 s) until the other opens it.
class Latch {
 public:
  void Open() { event_.Set(); }
  bool Wait() {
    auto opened = event_.WaitUntil(Context(), Context::Clock::now() + std::chrono::seconds(10));
    return opened && *opened;
  }

 private:
  Event event_;
};

WAWebProtobufsE2E::HistorySyncNotification Names(const std::string& name) {
  return sim::SimHistory::Inline(sim::PushNameBlob({{"15550002222@s.whatsapp.net", name}}));
}

using QueueFixture = HistoryFixture;

TEST_F(QueueFixture, ProducersWaitWhileThirtyTwoNotificationsAreQueued) {
  auto entered = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  h.client->AddEventHandler([=](const events::Event& e) {
    if (std::holds_alternative<events::HistorySync>(e) && first->exchange(false)) {
      entered->Open();
      release->Wait();
    }
  });
  ASSERT_TRUE(module->QueueNotification(Context(), Names("held")));
  ASSERT_TRUE(entered->Wait());
  for (size_t i = 0; i < kNotificationQueueSize; ++i) {
    ASSERT_TRUE(module->QueueNotification(Context(), Names("n" + std::to_string(i))));
  }
  EXPECT_EQ(module->Queued(), kNotificationQueueSize);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(module->QueueNotification(ctx, Names("one too many")));
  EXPECT_EQ(module->Queued(), kNotificationQueueSize);
  release->Open();
  EXPECT_TRUE(h.events.WaitFor<events::HistorySync>(kNotificationQueueSize + 1));
}

TEST_F(QueueFixture, TheConsumerEndsAfterAnIdleMinuteAndRestartsForLateWork) {
  auto ending = std::make_shared<Latch>();
  auto go_on = std::make_shared<Latch>();
  auto hold_once = std::make_shared<std::atomic<bool>>(true);
  module->TestHookLoopEnding = [=] {
    if (!hold_once->exchange(false)) return;
    ending->Open();
    go_on->Wait();
  };
  ASSERT_TRUE(module->QueueNotification(Context(), Names("first")));
  ASSERT_TRUE(h.events.WaitFor<events::HistorySync>(1));
  ASSERT_TRUE(history_clock->WaitForSleepers(1));
  EXPECT_TRUE(module->ConsumerRunning());
  history_clock->Advance(kConsumerIdleTimeout - std::chrono::seconds(1));
  EXPECT_TRUE(module->ConsumerRunning());
  history_clock->Advance(std::chrono::seconds(1));
  // The loop has ended but the flag is still set: a producer starts nothing.
  ASSERT_TRUE(ending->Wait());
  ASSERT_TRUE(module->QueueNotification(Context(), Names("late")));
  EXPECT_EQ(module->Queued(), 1u);
  go_on->Open();
  ASSERT_TRUE(h.events.WaitFor<events::HistorySync>(2));
  EXPECT_TRUE(h.log->Contains("New history sync notifications appeared after loop stopped, restarting loop..."));
  // The restarted consumer ends idle too.
  ASSERT_TRUE(history_clock->WaitForSleepers(1));
  history_clock->Advance(kConsumerIdleTimeout);
  EXPECT_TRUE(sim::Eventually([&] { return !module->ConsumerRunning(); }));
}

}  // namespace
}  // namespace kestrel::history
