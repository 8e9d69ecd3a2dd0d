// Incoming frames, the handler queue and event dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <stdexcept>

#include "base/encoding.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/client.h"
#include "tests/protocol/core/client_test_peer.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;
using sim::NodeMatch;

binary::Node Notification(const std::string& id, const std::string& type) {
  binary::AttrMap a;
  a["id"] = id;
  a["type"] = type;
  a["from"] = types::kServerJID;
  return binary::Node{"notification", std::move(a), {}};
}

TEST(Dispatch, NodesAreHandledOneAtATimeInArrivalOrder) {
  ClientHarness h;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  constexpr int kCount = 20;
  h.client->SetNotificationHandler("sim_test", [&](const Context&, const binary::Node& n) {
    if (++in_flight > 1) overlapped = true;
    // The first handler holds on until every node has arrived: a second
    // handler running beside it would show now.
    if (sim::AttrText(n, "id") == "n0") {
      EXPECT_TRUE(sim::Eventually([&] { return h.log->Contains("\"n19\""); }));
    }
    {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(sim::AttrText(n, "id"));
    }
    --in_flight;
    return false;
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(h.router->Push(Notification("n" + std::to_string(i), "sim_test")));
  ASSERT_TRUE(sim::Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return order.size() == kCount;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], "n" + std::to_string(i));
  // Every pushed notification was acknowledged.
  EXPECT_TRUE(h.router->acks().WaitAllAcked(std::chrono::seconds(10)));
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The client's own threads per connection (I/O, read pump, consumer, handler
// loop, its watchdog, keepalive) and its two side workers, with room to spare:
// a thread per node would pass it many times over.
constexpr size_t kFloodThreadBound = 16;

TEST(Dispatch, FloodWithAStalledHandlerKeepsThreadsBoundedAndOrder) {
  ClientHarness h;
  constexpr int kFlood = 10000;
  Event stalled, release;
  std::mutex mu;
  std::vector<int> order;
  h.client->SetNotificationHandler("sim_flood", [&](const Context& ctx, const binary::Node& n) {
    const int i = std::stoi(sim::AttrText(n, "id"));
    if (i == 0) {
      stalled.Set();
      EXPECT_TRUE(release.WaitUntil(ctx, Context::Clock::now() + std::chrono::seconds(120)).value_or(false));
    }
    std::lock_guard<std::mutex> g(mu);
    order.push_back(i);
    return false;
  });
  const size_t before = ProcessThreads();
  // The push blocks once the client stops reading, so it runs beside the test.
  auto pusher = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFlood; ++i) {
      if (!h.router->Push(Notification(std::to_string(i), "sim_flood"))) return i;
    }
    return kFlood;
  });
  ASSERT_TRUE(stalled.WaitUntil(Context(), Context::Clock::now() + std::chrono::seconds(10)).value_or(false));
  // The handler queue fills up behind the stalled handler; the reader then waits.
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Handler queue is full"); }, std::chrono::seconds(60)));
  const size_t during = ProcessThreads();
  std::cout << "threads: " << before << " before the flood, " << during << " while stalled (bound: " << before << " + "
            << kFloodThreadBound << ")\n";
  EXPECT_LE(during, before + kFloodThreadBound);
  release.Set();
  ASSERT_EQ(pusher.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(pusher.get(), kFlood);
  ASSERT_TRUE(sim::Eventually(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return order.size() == kFlood;
      },
      std::chrono::seconds(120)));
  EXPECT_LE(ProcessThreads(), before + kFloodThreadBound);
  std::lock_guard<std::mutex> g(mu);
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(order[i], i) << "out of order at " << i;
  }
}

TEST(Dispatch, NotificationsWithoutHandlersAreStillAcknowledged) {
  ClientHarness h;
  ASSERT_TRUE(h.router->Push(Notification("e1", "encrypt")));
  ASSERT_TRUE(h.router->Push(Notification("u1", "something_new")));
  binary::AttrMap call;
  call["id"] = std::string("c1");
  call["from"] = *types::ParseJID("15550001111@s.whatsapp.net");
  call["t"] = std::string("1700000000");
  ASSERT_TRUE(h.router->Push(binary::Node{"call", std::move(call), {}}));
  ASSERT_TRUE(h.router->acks().WaitAllAcked(std::chrono::seconds(10)));
  EXPECT_TRUE(sim::Eventually([&] { return h.log->Contains("Unhandled notification with type something_new"); }));
  ASSERT_TRUE(h.events.WaitFor<events::UnknownCallEvent>());
  auto acks = h.FromClient(NodeMatch{"ack", "", "", "", "e1"});
  EXPECT_EQ(sim::AttrText(acks[0].node, "class"), "notification");
  EXPECT_EQ(sim::AttrText(acks[0].node, "type"), "encrypt");
  EXPECT_EQ(sim::AttrText(acks[0].node, "to"), "s.whatsapp.net");
}

TEST(Dispatch, FailingHandlerStopsThatEventOnly) {
  ClientHarness h(sim::HarnessOptions{true, false});
  std::vector<int> calls;
  h.client->RemoveEventHandlers();
  h.client->AddEventHandler([&](const events::Event&) { calls.push_back(1); });
  h.client->AddEventHandlerWithSuccessStatus([&](const events::Event& e) {
    calls.push_back(2);
    return !std::holds_alternative<events::Connected>(e);
  });
  h.client->AddEventHandler([&](const events::Event&) { calls.push_back(3); });
  EXPECT_TRUE(h.client->dispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  calls.clear();
  EXPECT_FALSE(h.client->dispatchEvent(events::Disconnected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, ThrowingHandlerIsLoggedAndTheClientGoesOn) {
  ClientHarness h;
  h.client->AddEventHandler([](const events::Event& e) {
    if (std::holds_alternative<events::OfflineSyncCompleted>(e)) throw std::runtime_error("handler blew up");
  });
  binary::AttrMap a;
  a["count"] = std::string("3");
  ASSERT_TRUE(h.router->Push(binary::Node{"ib", {}, binary::Nodes{binary::Node{"offline", std::move(a), {}}}}));
  ASSERT_TRUE(h.events.WaitFor<events::OfflineSyncCompleted>());
  ASSERT_TRUE(sim::Eventually([&] {
    return h.log->Contains("Event handler panicked while handling a events.OfflineSyncCompleted: handler blew up");
  }));
  // Still connected and serving requests.
  EXPECT_TRUE(h.client->SetPassive(Context(), true));
}

TEST(Dispatch, EventHandlerIdsAreUniqueAndRemovable) {
  ClientHarness h(sim::HarnessOptions{true, false});
  uint32_t a = h.client->AddEventHandler([](const events::Event&) {});
  uint32_t b = h.client->AddEventHandler([](const events::Event&) {});
  EXPECT_GT(b, a);
  EXPECT_TRUE(h.client->RemoveEventHandler(a));
  EXPECT_FALSE(h.client->RemoveEventHandler(a));
}

class FrameHandling : public ::testing::Test {
 protected:
  ClientHarness h{sim::HarnessOptions{true, false}};
  NodeQueue queue = std::make_shared<Channel<binary::Node>>(kHandlerQueueSize);

  void Feed(const binary::Node& n) {
    auto payload = binary::Marshal(n);
    ASSERT_TRUE(payload);
    Peer(*h.client).handleFrame(Context(), *payload, queue);
  }
};

TEST_F(FrameHandling, BadFramesAreDroppedWithoutADump) {
  Bytes bad_zlib = {0x02, 0xde, 0xad};
  Peer(*h.client).handleFrame(Context(), bad_zlib, queue);
  EXPECT_TRUE(h.log->Contains("Failed to decompress frame: "));
  EXPECT_TRUE(h.log->Contains("Errored frame: 3 bytes"));
  Bytes bad_node = {0x00, 0xf8};
  Peer(*h.client).handleFrame(Context(), bad_node, queue);
  EXPECT_TRUE(h.log->Contains("Failed to decode node in frame: "));
  EXPECT_TRUE(h.log->Contains("Errored frame: 1 bytes after decompression"));
  EXPECT_FALSE(h.log->Contains("dead"));
  EXPECT_FALSE(h.log->Contains("hex"));
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(FrameHandling, RoutesByTag) {
  binary::AttrMap a;
  a["id"] = std::string("nobody-waits");
  Feed(binary::Node{"ack", a, {}});
  Feed(binary::Node{"weird-tag", {}, {}});
  Feed(binary::Node{"notification", a, {}});
  EXPECT_TRUE(h.log->Contains("Didn't handle WhatsApp node weird-tag"));
  EXPECT_FALSE(h.log->Contains("Didn't handle WhatsApp node ack"));
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryReceive()->Tag, "notification");
}

TEST_F(FrameHandling, AnswersGoToTheirWaiter) {
  auto waiter = Peer(*h.client).responseWaiters().Wait("42");
  binary::AttrMap a;
  a["id"] = std::string("42");
  a["type"] = std::string("result");
  Feed(binary::Node{"iq", a, {}});
  EXPECT_EQ(queue->Size(), 0u);
  auto got = waiter->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(sim::AttrText(*got, "id"), "42");
  EXPECT_EQ(Peer(*h.client).responseWaiters().Size(), 0u);
}

TEST_F(FrameHandling, FullQueueHoldsTheReaderAndKeepsOrder) {
  queue = std::make_shared<Channel<binary::Node>>(1);
  Feed(binary::Node{"notification", {}, {}});
  auto second = std::async(std::launch::async, [&] { Feed(binary::Node{"receipt", {}, {}}); });
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Handler queue is full"); }));
  EXPECT_NE(second.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(queue->Receive(Context())->Tag, "notification");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(queue->TryReceive()->Tag, "receipt");
}

}  // namespace
}  // namespace kestrel::core
