// The bounds of the retry bookkeeping that remote devices drive.
#include <gtest/gtest.h>

#include "protocol/receipts/retry_state.h"
#include "protocol/receive/retry_budget.h"

namespace kestrel::receipts {
namespace {

using std::chrono::minutes;
using Time = std::chrono::steady_clock::time_point;

// Tests the limits on retry bookkeeping by calling the classes directly, with times passed in
// instead of a running clock. BoundedCounter drops old keys, WindowBudget refuses new keys while
// its tracked ones are live, and SessionRecreateHistory returns a reason when a session should be
// rebuilt, or nothing. Calls build on the state left by earlier ones, so their order matters.
types::JID Device(const std::string& user, uint16_t device) { return types::JID(user, 0, device, 0, "lid"); }

TEST(RetryBookkeeping, CountersKeepABoundedNumberOfKeysOldestFirst) {
  receive::BoundedCounter counter(3);
  EXPECT_EQ(counter.Increment("a"), 1);
  EXPECT_EQ(counter.Increment("a"), 2);
  counter.Increment("b");
  counter.Increment("c");
  // The fourth key pushes out "a", the oldest, whose count then reads 0.
  counter.Increment("d");
  EXPECT_EQ(counter.Size(), 3u);
  EXPECT_EQ(counter.Get("a"), 0);
  EXPECT_EQ(counter.Get("d"), 1);
}

TEST(RetryBookkeeping, BudgetsRefillAfterTheirWindowAndHoldNoMoreKeysThanAllowed) {
  receive::WindowBudget budget(2, 2, std::chrono::hours(1));
  const Time t0{};
  EXPECT_TRUE(budget.Take("a", t0));
  EXPECT_TRUE(budget.Take("a", t0 + minutes(1)));
  EXPECT_FALSE(budget.Take("a", t0 + minutes(2)));
  EXPECT_TRUE(budget.Take("b", t0));
  // Every tracked key is live: a third one waits.
  EXPECT_FALSE(budget.Take("c", t0 + minutes(3)));
  EXPECT_EQ(budget.Size(), 2u);
  // The window runs from the first take at t0 and is over at exactly 60 minutes.
  EXPECT_TRUE(budget.Take("a", t0 + minutes(60)));
  // The window of "b" has ended by now, which makes room for "c" beside the renewed "a".
  EXPECT_TRUE(budget.Take("c", t0 + minutes(61)));
  EXPECT_LE(budget.Size(), 2u);
}

TEST(RetryBookkeeping, SessionsAreRecreatedOncePerHourPerDeviceAndFewTimesPerUser) {
  SessionRecreateHistory history;
  const Time t0{};
  const auto alice = Device("222", 1);
  EXPECT_EQ(history.Decide(alice, true, 1, t0), std::nullopt);
  EXPECT_EQ(history.Decide(alice, true, 2, t0), "retry count > 1 and over an hour since last recreation");
  EXPECT_EQ(history.Decide(alice, true, 3, t0 + minutes(59)), std::nullopt);
  // The hour is inclusive: 59 minutes is too soon, 60 is enough.
  EXPECT_NE(history.Decide(alice, true, 3, t0 + minutes(60)), std::nullopt);
  EXPECT_EQ(history.Decide(Device("222", 2), false, 1, t0), "we don't have a Signal session with them");
  // A burst of receipts over made-up devices of one user fetches only a few bundles.
  size_t granted = 0;
  // 197 devices of a user not seen before.
  for (uint16_t d = 3; d < 200; d++) granted += history.Decide(Device("333", d), false, 1, t0).has_value() ? 1 : 0;
  EXPECT_EQ(granted, kMaxRecreationsPerUser);
  EXPECT_LE(history.Size(), kMaxTrackedRecreations);
}

}  // namespace
}  // namespace kestrel::receipts
