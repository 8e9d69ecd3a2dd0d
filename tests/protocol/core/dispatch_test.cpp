// Incoming frames, the handler queue and event dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/encoding.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/client.h"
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
  h.client->SetNotificationHandler("sim_test", [&](const Context&, const binary::Node& n) {
    if (++in_flight > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(sim::AttrText(n, "id"));
    }
    --in_flight;
    return false;
  });
  constexpr int kCount = 20;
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
    h.client->handleFrame(Context(), *payload, queue);
  }
};

TEST_F(FrameHandling, BadFramesAreDroppedWithTheirHex) {
  Bytes bad_zlib = {0x02, 0xde, 0xad};
  h.client->handleFrame(Context(), bad_zlib, queue);
  EXPECT_TRUE(h.log->Contains("Failed to decompress frame: "));
  EXPECT_TRUE(h.log->Contains("Errored frame hex: 02dead"));
  Bytes bad_node = {0x00, 0xf8};
  h.client->handleFrame(Context(), bad_node, queue);
  EXPECT_TRUE(h.log->Contains("Failed to decode node in frame: "));
  EXPECT_TRUE(h.log->Contains("Errored frame hex: f8"));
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
  auto waiter = h.client->responseWaiters().Wait("42");
  binary::AttrMap a;
  a["id"] = std::string("42");
  a["type"] = std::string("result");
  Feed(binary::Node{"iq", a, {}});
  EXPECT_EQ(queue->Size(), 0u);
  auto got = waiter->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(sim::AttrText(*got, "id"), "42");
  EXPECT_EQ(h.client->responseWaiters().Size(), 0u);
}

TEST_F(FrameHandling, FullQueueWarnsAndStillDelivers) {
  queue = std::make_shared<Channel<binary::Node>>(1);
  Feed(binary::Node{"notification", {}, {}});
  Feed(binary::Node{"receipt", {}, {}});
  EXPECT_TRUE(h.log->Contains("Handler queue is full, message ordering is no longer guaranteed"));
  EXPECT_EQ(queue->Receive(Context())->Tag, "notification");
  EXPECT_EQ(queue->Receive(Context())->Tag, "receipt");
}

}  // namespace
}  // namespace kestrel::core
