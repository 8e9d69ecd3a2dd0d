/*
 * Checks the blocking primitives with real threads: contexts, channels, one-shot values, events,
 * task groups, the thread reaper and the manual clock. Most tests follow one pattern: start a
 * thread, wait until it is seen to block, trigger the event that should release it, then join and
 * check the outcome. Waiting for the blocked state first is what makes the result independent of
 * scheduling. Many waits carry a ten-second deadline, so a hang shows up as a failed expectation.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_reaper.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A context that ends the test's waits if something hangs.
Context WithTestDeadline() { return WithTimeout(Context::Background(), 10s).first; }

// Polls cond until it holds; false once the real-time limit has passed.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  // Uses the steady clock, so a change of the system time can't shorten or stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ContextTest, CancellingParentWakesChildChannelWait) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  Channel<int> ch(1);
  std::atomic<bool> done{false};
  // A plain variable written by the thread. It is read only after join, which orders the write
  // before the read.
  Result<int> got = 0;
  std::thread t([&, c = child] {
    got = ch.Receive(c);
    done = true;
  });
  // Without this wait, cancel could run before Receive blocks, and the test would cover an already
  // cancelled context instead of waking a waiter.
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  EXPECT_FALSE(done);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_TRUE(child.Done());
  // Cancelling the child after its parent has ended it must do no harm.
  child_cancel();
}

TEST(ContextTest, DeadlineEndsWaitWithDeadlineError) {
  // Nobody ever sends, so only the 20 ms deadline can end the receive.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Channel<int> ch(0);
  auto got = ch.Receive(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  // The key is the address, not the number 0, so the static object gives a key that no other
  // variable shares.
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
    EXPECT_TRUE(ch.Send(WithTestDeadline(), 42));
    sent = true;
  });
  // A blocked sender counts as waiting too. Capacity 0 has no buffer, so Send can't return before
  // the receive below.
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  EXPECT_FALSE(sent);
  auto v = ch.Receive(WithTestDeadline());
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*v, 42);
}

TEST(ChannelTest, CancelledHandOverLeavesNothingBehind) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto st = ch.Send(ctx, 1);
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  // The value offered by the timed-out sender must be withdrawn, or a later receiver would get it.
  EXPECT_EQ(ch.Size(), 0u);
  cancel();
}

// Values 0 to 2 fill the buffer and the fourth send blocks. Receiving 0 frees one place, after
// which 1, 2 and 3 come out in order.
TEST(ChannelTest, CapacityNBlocksTheNextSend) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(WithTestDeadline(), 3));
    sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Receive(WithTestDeadline()), 0);
  t.join();
  EXPECT_TRUE(sent);
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(*ch.Receive(WithTestDeadline()), want);
}

TEST(ChannelTest, CloseWakesAllWaitersAndDrains) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(Context::Background(), 9));
  Channel<int> empty(1);
  std::vector<std::thread> ts;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      auto r = empty.Receive(WithTestDeadline());
      if (!r && Is(r.error(), kErrChannelClosed)) ++closed_errors;
    });
  }
  ts.emplace_back([&] {
    auto st = full.Send(WithTestDeadline(), 10);
    if (!st && Is(st.error(), kErrChannelClosed)) ++closed_errors;
  });
  // Three receivers on the empty channel and one sender on the full one must all be blocked before
  // the closes; together they give the four expected errors.
  ASSERT_TRUE(Eventually([&] { return empty.Waiting() == 3 && full.Waiting() == 1; }));
  empty.Close();
  full.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closed_errors, 4);
  EXPECT_EQ(*full.Receive(WithTestDeadline()), 9);  // what was sent before close is kept
  EXPECT_TRUE(Is(full.Receive(WithTestDeadline()).error(), kErrChannelClosed));
}

TEST(SyncTest, OneShotDeliversOnceAndEventWakes) {
  OneShot<int> once;
  Event ev;
  std::thread t([&] {
    once.Set(1);
    once.Set(2);
    // Set after both deliveries, so the value checked below has already survived the second Set.
    ev.Set();
  });
  EXPECT_TRUE(ev.Wait(WithTestDeadline()));
  t.join();
  EXPECT_EQ(*once.Wait(WithTestDeadline()), 1);
}

TEST(TaskGroupTest, ThrowingTaskIsLoggedAndOthersGoOn) {
  auto log = std::make_shared<MemoryLogger>();
  std::atomic<int> ran{0};
  {
    TaskGroup group(log);
    group.Go("thrower", [](const Context&) { throw std::runtime_error("boom"); });
    group.Go("worker", [&](const Context&) { ++ran; });
    // Waits inside the scope for both tasks to end, so the group's destruction can't cancel the
    // worker before it has run.
    ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log->Contains("thrower panicked: boom"));
}

TEST(TaskGroupTest, DestructionCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  // Declared before the group, so it outlives the tasks that wait on it.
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
  // Each task counts itself after its receive has ended, so reading 8 right after the scope shows
  // that the destructor joined them all.
  EXPECT_EQ(finished, 8);
}

// The owner's last task destroys it: the group cannot join that thread, and
// the reaper must, once the task returns; the thread is never detached.
TEST(TaskGroupTest, GroupDestroyedByItsOwnTaskHandsTheThreadToTheReaper) {
  // Allocated with new because a task deletes it. Whatever that task touches after the delete
  // lives in the test's own frame.
  auto* group = new TaskGroup(NewNoopLogger());
  Event destroyed, release;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  Channel<int> never(0);
  group->Go("other", [&](const Context& ctx) { EXPECT_FALSE(never.Receive(ctx)); });
  ASSERT_TRUE(group->Go("owner's last", [&](const Context&) {
    tid = gettid();
    delete group;  // joins "other", which the cancel ended
    destroyed.Set();
    EXPECT_TRUE(release.Wait(WithTestDeadline()));
    returned = true;
  }));
  ASSERT_TRUE(destroyed.Wait(WithTestDeadline()));
  // Held inside its task: joining everything cannot finish yet.
  auto [early, cancel_early] = WithTimeout(Context::Background(), 0ms);
  // A limit of 0 ms makes this a probe: the thread is still waiting for release, so the join must
  // report the deadline.
  EXPECT_TRUE(Is(ThreadReaper::Instance().JoinAll(early).error(), kErrDeadlineExceeded));
  EXPECT_FALSE(returned);
  release.Set();
  ASSERT_TRUE(ThreadReaper::Instance().JoinAll(WithTestDeadline()));
  EXPECT_TRUE(returned);
  // On Linux a running thread has an entry under /proc/self/task; its absence shows that the
  // thread is really gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid.load())));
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
    EXPECT_TRUE(clock.Sleep(WithTestDeadline(), 30s));
    woke = true;
  });
  // The sleeper must be registered before time moves. If Advance came first, a 30 s sleep would
  // start at second 29 and end at 59, not 30.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  // At 29 s of 30 the sleeper must still be registered; the final second makes the deadline exact.
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 30s);
}

TEST(ManualClockTest, SleepEndsOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The hour is never advanced, so only the cancel can end this sleep.
  std::thread t([&, c = ctx] { EXPECT_TRUE(Is(clock.Sleep(c, 1h).error(), kErrCanceled)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
}

}  // namespace
}  // namespace kestrel
