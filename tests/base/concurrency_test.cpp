#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task_group.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Spins (briefly) until cond holds; returns false after the real-time limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, CancellingParentWakesChildChannelWait) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  Channel<int> ch(1);
  std::atomic<bool> done{false};
  Result<int> got = 0;
  std::thread t([&, c = child] {
    got = ch.Receive(c);
    done = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_TRUE(child.Done());
  child_cancel();
}

TEST(ContextTest, DeadlineEndsWaitWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Channel<int> ch(0);
  auto got = ch.Receive(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  static const int key = 0;
  auto with = WithValue(Context::Background(), &key, std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(child.Value(&key)), 7);
  EXPECT_EQ(Context::Background().Value(&key), nullptr);
  cancel();
}

TEST(ChannelTest, HandOverCompletesOnlyWhenBothSidesMeet) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 42));
    sent = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent);
  auto v = ch.Receive(Context::Background());
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*v, 42);
}

TEST(ChannelTest, CancelledHandOverLeavesNothingBehind) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto st = ch.Send(ctx, 1);
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  EXPECT_EQ(ch.Size(), 0u);
  cancel();
}

TEST(ChannelTest, CapacityNBlocksTheNextSend) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 3));
    sent = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Receive(Context::Background()), 0);
  t.join();
  EXPECT_TRUE(sent);
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(*ch.Receive(Context::Background()), want);
}

TEST(ChannelTest, CloseWakesAllWaitersAndDrains) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(Context::Background(), 9));
  Channel<int> empty(1);
  std::vector<std::thread> ts;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      auto r = empty.Receive(Context::Background());
      if (!r && Is(r.error(), kErrChannelClosed)) ++closed_errors;
    });
  }
  ts.emplace_back([&] {
    auto st = full.Send(Context::Background(), 10);
    if (!st && Is(st.error(), kErrChannelClosed)) ++closed_errors;
  });
  std::this_thread::sleep_for(10ms);
  empty.Close();
  full.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closed_errors, 4);
  EXPECT_EQ(*full.Receive(Context::Background()), 9);  // what was sent before close is kept
  EXPECT_TRUE(Is(full.Receive(Context::Background()).error(), kErrChannelClosed));
}

TEST(SyncTest, OneShotDeliversOnceAndEventWakes) {
  OneShot<int> once;
  Event ev;
  std::thread t([&] {
    once.Set(1);
    once.Set(2);
    ev.Set();
  });
  EXPECT_TRUE(ev.Wait(Context::Background()));
  t.join();
  EXPECT_EQ(*once.Wait(Context::Background()), 1);
}

TEST(TaskGroupTest, ThrowingTaskIsLoggedAndOthersGoOn) {
  auto log = std::make_shared<MemoryLogger>();
  std::atomic<int> ran{0};
  {
    TaskGroup group(log);
    group.Go("thrower", [](const Context&) { throw std::runtime_error("boom"); });
    group.Go("worker", [&](const Context&) { ++ran; });
    ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log->Contains("thrower panicked: boom"));
}

TEST(TaskGroupTest, DestructionCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  Channel<int> never(0);
  {
    TaskGroup group(NewNoopLogger());
    for (int i = 0; i < 8; ++i) {
      group.Go("waiter", [&](const Context& ctx) {
        auto r = never.Receive(ctx);
        EXPECT_FALSE(r);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 8);
}

TEST(TaskGroupTest, GoAfterStopIsRefused) {
  TaskGroup group(NewNoopLogger());
  group.Stop();
  EXPECT_FALSE(group.Go("late", [](const Context&) {}));
}

TEST(ManualClockTest, SleepEndsOnlyWhenTimeIsAdvanced) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  auto start = clock.Now();
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Context::Background(), 30s));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 30s);
}

TEST(ManualClockTest, SleepEndsOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = ctx] { EXPECT_TRUE(Is(clock.Sleep(c, 1h).error(), kErrCanceled)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
}

}  // namespace
}  // namespace kestrel
