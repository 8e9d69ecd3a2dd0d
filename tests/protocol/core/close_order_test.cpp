// How a connection ends: the server's last word is handled before the close is
// judged, and a stalled dial never holds up Disconnect().
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "protocol/core/client.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/silent_listener.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;

struct FinalNodeCase {
  const char* name;
  std::function<Status(sim::NodeRouter&)> send;  // the last node, without closing
  bool reconnects;
  bool device_deleted;
  std::function<size_t(sim::EventLog&)> event_count;  // the event it must emit once
};

void PrintTo(const FinalNodeCase& c, std::ostream* os) { *os << c.name; }

class FinalNode : public ::testing::TestWithParam<FinalNodeCase> {};

// The frame consumer is held on the last node until the read pump has seen the
// end of the stream. Until the consumer is done with that node the close must
// not be judged: a judgement made then would see no expected-disconnect flag.
TEST_P(FinalNode, IsHandledBeforeTheCloseIsJudged) {
  const auto& c = GetParam();
  ClientHarness h(sim::HarnessOptions{true, false});
  std::atomic<bool> held{false};
  std::atomic<bool> judged_early{false};
  h.client->SetDecodedNodeHook([&](const binary::Node& node) {
    if ((node.Tag != "stream:error" && node.Tag != "failure") || held.exchange(true)) return;
    EXPECT_TRUE(sim::Eventually([&] { return h.log->Contains("Frame websocket read pump exiting"); }));
    // Gives a close that does not wait for this node its chance to show.
    judged_early =
        sim::Eventually([&] { return h.log->Contains("Emitting Disconnected event"); }, std::chrono::milliseconds(300));
  });
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  ASSERT_TRUE(c.send(*h.router));
  h.router->CloseAbrupt();
  ASSERT_TRUE(h.events.WaitFor<events::Connected>(c.reconnects ? 2 : 1));
  if (c.event_count) {
    ASSERT_TRUE(sim::Eventually([&] { return c.event_count(h.events) == 1; }));
  }
  if (c.reconnects) {
    ASSERT_TRUE(h.router->WaitForConnection(Context(), 2));
  } else {
    ASSERT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); }));
    h.clock->Advance(std::chrono::minutes(5));
    EXPECT_EQ(h.router->ConnectionCount(), 1);
  }
  EXPECT_TRUE(held);
  EXPECT_FALSE(judged_early);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
  EXPECT_EQ(h.StoredDevice() == nullptr, c.device_deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalNode,
    ::testing::Values(
        FinalNodeCase{"stream_error_515_reconnects",
                      [](sim::NodeRouter& r) { return r.SendStreamError("515", "", false); }, true, false, nullptr},
        FinalNodeCase{"failure_401_logs_out", [](sim::NodeRouter& r) { return r.SendFailure(401, false); }, false, true,
                      [](sim::EventLog& e) { return e.Count<events::LoggedOut>(); }},
        FinalNodeCase{"stream_error_401_device_removed",
                      [](sim::NodeRouter& r) { return r.SendStreamError("401", "device_removed", false); }, false, true,
                      [](sim::EventLog& e) { return e.Count<events::LoggedOut>(); }},
        FinalNodeCase{"conflict_replaced", [](sim::NodeRouter& r) { return r.SendStreamError("", "replaced", false); },
                      false, false, [](sim::EventLog& e) { return e.Count<events::StreamReplaced>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr auto kPrompt = std::chrono::seconds(10);  // far below the 30 s dial timeout

TEST(StalledDial, DisconnectCancelsAConnectStuckInTheUpgrade) {
  sim::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  ClientHarness h(sim::HarnessOptions{true, false});
  h.client->Transport.url = silent.url();
  auto connect = std::async(std::launch::async, [&] { return h.client->Connect(); });
  ASSERT_TRUE(silent.WaitAccepted(1));
  auto disconnect = std::async(std::launch::async, [&] { h.client->Disconnect(); });
  ASSERT_EQ(disconnect.wait_for(kPrompt), std::future_status::ready) << "Disconnect() waited for the dial";
  ASSERT_EQ(connect.wait_for(kPrompt), std::future_status::ready) << "the dial went on after Disconnect()";
  Status st = connect.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrConnectCancelled)) << st.error().Message();
  EXPECT_FALSE(h.client->IsConnected());
  // Both a state query and a fresh Disconnect stay free while nothing is connected.
  h.client->Disconnect();
}

TEST(StalledDial, DisconnectEndsAReconnectStuckInTheHandshake) {
  ClientHarness h;
  // The next connection is accepted and upgraded, but the server never answers the hello.
  h.service->SetAnswerHello(false);
  h.router->CloseAbrupt();
  ASSERT_TRUE(h.events.WaitFor<events::Disconnected>());
  ASSERT_TRUE(sim::Eventually([&] { return h.service->Connections().size() >= 2; }));
  auto disconnect = std::async(std::launch::async, [&] { h.client->Disconnect(); });
  ASSERT_EQ(disconnect.wait_for(kPrompt), std::future_status::ready) << "Disconnect() waited for the handshake";
  ASSERT_TRUE(sim::Eventually(
      [&] { return h.log->Contains("Autoreconnect failed, but disconnect was expected, not reconnecting"); }));
  // Nothing waits on the clock any more: no handshake timer, no back-off.
  ASSERT_TRUE(sim::Eventually([&] { return h.clock->Sleepers() == 0; }));
  EXPECT_FALSE(h.client->IsConnected());
}

TEST(Connection, BanExpiryBeyondTheClockIsClamped) {
  ClientHarness h(sim::HarnessOptions{true, false});
  h.router->SetLoginAnswer([](int, const sim::PayloadReport&) -> std::optional<binary::Node> {
    binary::AttrMap attrs;
    attrs["reason"] = std::string("402");
    attrs["code"] = std::string("101");
    attrs["expire"] = std::string("9223372036854775807");
    return binary::Node{"failure", std::move(attrs), {}};
  });
  ASSERT_TRUE(h.client->Connect());
  auto ban = h.events.WaitFor<events::TemporaryBan>();
  ASSERT_TRUE(ban);
  EXPECT_GT(ban->Expire.count(), 0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ban->Expire).count(),
            std::numeric_limits<int64_t>::max() / 1000000000LL);
}

}  // namespace
}  // namespace kestrel::core
