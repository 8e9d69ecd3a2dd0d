// Keepalive pings on the manual clock.
#include <gtest/gtest.h>

#include "protocol/core/client.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;
using sim::FaultAction;
using sim::FaultRule;
using sim::NodeMatch;

const NodeMatch kPing{"iq", "w:p", "get", "", ""};

// Lets one ping go out and, when it is not answered, its 10 s deadline pass.
// It returns once the miss is reported: until then the deadline's timer may
// still count as a sleeper, and the next interval would be advanced too early.
void MissOnePing(ClientHarness& h, size_t nth) {
  h.Sleepers(1);  // the keepalive interval
  h.clock->Advance(std::chrono::seconds(30));
  h.FromClient(kPing, nth);
  h.Sleepers(1);  // the answer deadline
  h.clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(h.events.WaitFor<events::KeepAliveTimeout>(nth)) << nth;
}

TEST(KeepAlive, MissesCountUpThenRestore) {
  ClientHarness h;
  h.router->AddFault(FaultRule{kPing, 0, FaultAction::kDrop});
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(MissOnePing(h, n));
    auto ev = h.events.WaitFor<events::KeepAliveTimeout>(n);
    ASSERT_TRUE(ev) << n;
    EXPECT_EQ(ev->ErrorCount, n);
  }
  EXPECT_EQ(h.events.Count<events::KeepAliveRestored>(), 0u);
  EXPECT_TRUE(h.log->Contains("Keepalive timed out"));
  h.router->ClearFaults();
  h.Sleepers(1);
  h.clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(h.events.WaitFor<events::KeepAliveRestored>());
  // 120 s of failures never close the connection by themselves.
  EXPECT_EQ(h.router->ConnectionCount(), 1);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
}

TEST(KeepAlive, ForcesReconnectAfter180SecondsOfFailures) {
  ClientHarness h;
  h.router->AddFault(FaultRule{kPing, 0, FaultAction::kDrop});
  for (int n = 1; n <= 4; ++n) ASSERT_NO_FATAL_FAILURE(MissOnePing(h, n));  // 160 s
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
  ASSERT_NO_FATAL_FAILURE(MissOnePing(h, 5));  // 200 s
  ASSERT_TRUE(h.events.WaitFor<events::Disconnected>());
  EXPECT_TRUE(h.log->Contains("Forcing reconnect due to keepalive failure"));
  ASSERT_TRUE(h.router->WaitForConnection(Context(), 2));
  ASSERT_TRUE(h.events.WaitFor<events::Connected>(2));
}

TEST(KeepAlive, PingTrafficStaysOutOfTheNodeLogs) {
  ClientHarness h;
  h.Sleepers(1);
  h.clock->Advance(std::chrono::seconds(30));
  auto pings = h.FromClient(kPing);
  std::string id = sim::AttrText(pings[0].node, "id");
  ASSERT_TRUE(sim::Eventually([&] {
    return !h.router->transcript().Matching(sim::Direction::kToClient, NodeMatch{"iq", "", "result", "", id}).empty();
  }));
  h.Sleepers(1);  // answered: back to the interval
  for (const auto& line : h.log->Lines()) {
    if (line.module.find("Send") != std::string::npos || line.module.find("Recv") != std::string::npos) {
      EXPECT_EQ(line.text.find(id), std::string::npos) << line.text;
    }
  }
  EXPECT_EQ(h.events.Count<events::KeepAliveTimeout>(), 0u);
}

}  // namespace
}  // namespace kestrel::core
