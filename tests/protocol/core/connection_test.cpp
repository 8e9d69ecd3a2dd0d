// The connection lifecycle against the simulated service on loopback.
#include <gtest/gtest.h>

#include "protocol/core/client.h"
#include "tests/protocol/core/client_test_peer.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;
using sim::Direction;
using sim::NodeMatch;

TEST(Connection, SuccessEmitsConnectedAndGoesActive) {
  ClientHarness h;
  EXPECT_TRUE(h.client->IsConnected());
  EXPECT_TRUE(h.client->IsLoggedIn());
  EXPECT_TRUE(h.client->WaitForConnection(std::chrono::seconds(1)));
  auto active = h.FromClient(NodeMatch{"iq", "passive", "set", "active", ""});
  ASSERT_EQ(active.size(), 1u);
  // The LID of the success node (the account's, with this device) is stored with the device.
  EXPECT_EQ(h.device->GetLID().String(), "100000000000001:7@lid");
  EXPECT_FALSE(h.log->Contains("Connect success without a valid LID"));
  EXPECT_EQ(h.events.Count<events::Connected>(), 1u);
  EXPECT_TRUE(h.log->Contains("Successfully authenticated"));
}

TEST(Connection, ConnectTwiceFails) {
  ClientHarness h;
  auto st = h.client->Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrAlreadyConnected));
}

struct StreamErrorCase {
  const char* name;
  std::string code;
  std::string conflict;
  bool reconnects;
  bool device_deleted;
  std::function<size_t(sim::EventLog&)> event_count;  // the event this case must emit once
};

void PrintTo(const StreamErrorCase& c, std::ostream* os) { *os << c.name; }

class StreamErrors : public ::testing::TestWithParam<StreamErrorCase> {};

TEST_P(StreamErrors, ReactAsTheCodeSays) {
  const auto& c = GetParam();
  ClientHarness h;
  ASSERT_TRUE(h.router->SendStreamError(c.code, c.conflict));
  if (c.event_count) {
    ASSERT_TRUE(sim::Eventually([&] { return c.event_count(h.events) == 1; })) << c.name;
  }
  if (c.reconnects) {
    ASSERT_TRUE(h.router->WaitForConnection(Context(), 2)) << c.name;
    ASSERT_TRUE(h.events.WaitFor<events::Connected>(2)) << c.name;
  } else {
    ASSERT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); })) << c.name;
    // Nothing reconnects, however long one waits.
    h.clock->Advance(std::chrono::minutes(5));
    EXPECT_EQ(h.router->ConnectionCount(), 1) << c.name;
  }
  if (c.device_deleted) {
    EXPECT_TRUE(h.device->Deleted) << c.name;
    EXPECT_EQ(h.StoredDevice(), nullptr) << c.name;
  } else {
    EXPECT_NE(h.StoredDevice(), nullptr) << c.name;
  }
  EXPECT_FALSE(h.client->IsLoggedIn() && !c.reconnects) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamErrors,
    ::testing::Values(StreamErrorCase{"515 reconnects", "515", "", true, false, nullptr},
                      StreamErrorCase{"401 device_removed logs out", "401", "device_removed", false, true,
                                      [](sim::EventLog& e) { return e.Count<events::LoggedOut>(); }},
                      StreamErrorCase{"replaced", "", "replaced", false, false,
                                      [](sim::EventLog& e) { return e.Count<events::StreamReplaced>(); }},
                      StreamErrorCase{"503 leaves it to the reconnect", "503", "", true, false,
                                      [](sim::EventLog& e) { return e.Count<events::Disconnected>(); }},
                      StreamErrorCase{"unknown code", "999", "", true, false,
                                      [](sim::EventLog& e) { return e.Count<events::StreamError>(); }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(Connection, DeviceRemovedEmitsLoggedOutNotOnConnect) {
  ClientHarness h;
  ASSERT_TRUE(h.router->SendStreamError("401", "device_removed"));
  auto ev = h.events.WaitFor<events::LoggedOut>();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->OnConnect);
  EXPECT_EQ(ev->Reason.Code, 401);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
}

TEST(Connection, UnknownStreamErrorCarriesCodeAndNode) {
  ClientHarness h;
  ASSERT_TRUE(h.router->SendStreamError("999", "", false));
  auto ev = h.events.WaitFor<events::StreamError>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Code, "999");
  EXPECT_EQ(ev->Raw.Tag, "stream:error");
  EXPECT_TRUE(h.log->Contains("Unknown stream error: "));
}

TEST(Connection, Manual515WithLoginReconnectDisabled) {
  ClientHarness h(sim::HarnessOptions{true, false});
  h.client->DisableLoginAutoReconnect = true;
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  ASSERT_TRUE(h.router->SendStreamError("515"));
  ASSERT_TRUE(h.events.WaitFor<events::ManualLoginReconnect>());
  ASSERT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); }));
  h.clock->Advance(std::chrono::minutes(1));
  EXPECT_EQ(h.router->ConnectionCount(), 1);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
}

struct FailureCase {
  int reason;
  bool reconnects;
  bool device_deleted;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << "reason " << c.reason; }

class ConnectFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailures, ReactAsTheReasonSays) {
  const auto& c = GetParam();
  ClientHarness h(sim::HarnessOptions{true, false});
  h.router->SetLoginAnswer([&](int index, const sim::PayloadReport&) -> std::optional<binary::Node> {
    if (index > 1) return std::nullopt;  // later logins get no answer at all
    binary::AttrMap attrs;
    attrs["reason"] = std::to_string(c.reason);
    attrs["code"] = std::string("101");
    attrs["expire"] = std::string("3600");
    return binary::Node{"failure", std::move(attrs), {}};
  });
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.router->WaitForConnection(Context(), 1));
  ASSERT_TRUE(sim::Eventually(
      [&] { return !h.router->transcript().Matching(Direction::kToClient, NodeMatch{"failure"}).empty(); }));
  h.router->CloseClean();
  if (c.reconnects) {
    ASSERT_TRUE(h.router->WaitForConnection(Context(), 2)) << c.reason;
  } else {
    ASSERT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); }));
    h.clock->Advance(std::chrono::minutes(1));
    EXPECT_EQ(h.router->ConnectionCount(), 1) << c.reason;
  }
  // The store is cleared before LoggedOut goes out.
  if (c.device_deleted) {
    ASSERT_TRUE(h.events.WaitFor<events::LoggedOut>()) << c.reason;
  }
  EXPECT_EQ(h.device->Deleted, c.device_deleted) << c.reason;
  switch (c.reason) {
    case 401: {
      auto ev = h.events.WaitFor<events::LoggedOut>();
      ASSERT_TRUE(ev);
      EXPECT_TRUE(ev->OnConnect);
      EXPECT_EQ(ev->Reason.Code, 401);
      EXPECT_TRUE(h.log->Contains("Got 401: logged out from another device connect failure"));
      break;
    }
    case 402: {
      auto ev = h.events.WaitFor<events::TemporaryBan>();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Code.Code, 101);
      EXPECT_EQ(ev->Expire, std::chrono::hours(1));
      break;
    }
    case 405:
      EXPECT_TRUE(h.events.WaitFor<events::ClientOutdated>());
      EXPECT_TRUE(h.log->Contains("Client outdated (405) connect failure (client version: 2.3000.1054751086)"));
      break;
    case 409: {
      auto ev = h.events.WaitFor<events::ConnectFailure>();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Reason.Code, 409);
      break;
    }
    case 503:
      EXPECT_TRUE(h.log->Contains("Got 503/ connect failure, assuming automatic reconnect will handle it"));
      EXPECT_EQ(h.events.Count<events::LoggedOut>() + h.events.Count<events::ConnectFailure>(), 0u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectFailures,
                         ::testing::Values(FailureCase{401, false, true}, FailureCase{402, false, false},
                                           FailureCase{405, false, false}, FailureCase{409, false, false},
                                           FailureCase{503, true, false}),
                         [](const auto& info) { return std::to_string(info.param.reason); });

TEST(Connection, RemoteDropReconnectsWithGrowingDelay) {
  ClientHarness h;
  h.service->SetUpgradeStatus(500);
  h.router->CloseAbrupt();
  ASSERT_TRUE(h.events.WaitFor<events::Disconnected>());
  // The first attempt goes at once, without the clock moving.
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Error reconnecting after autoreconnect sleep"); }));
  ASSERT_TRUE(h.log->Contains("Automatically reconnecting after 0s"));
  h.Sleepers(1);
  ASSERT_TRUE(h.log->Contains("Automatically reconnecting after 2s"));
  h.clock->Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(h.log->Contains("Automatically reconnecting after 4s"));
  h.clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Automatically reconnecting after 4s"); }));
  h.service->SetUpgradeStatus(0);
  h.Sleepers(1);
  h.clock->Advance(std::chrono::seconds(4));
  ASSERT_TRUE(h.events.WaitFor<events::Connected>(2));
  EXPECT_EQ(h.client->AutoReconnectErrors.load(), 0);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 1u);
}

TEST(Connection, DisconnectDuringBackoffEndsTheLoop) {
  ClientHarness h;
  h.service->SetUpgradeStatus(502);
  h.router->CloseAbrupt();
  ASSERT_TRUE(h.events.WaitFor<events::Disconnected>());
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Automatically reconnecting after 2s"); }));
  h.Sleepers(1);
  h.client->Disconnect();
  ASSERT_TRUE(
      sim::Eventually([&] { return h.log->Contains("Cancelling automatic reconnect due to expected disconnect"); }));
}

TEST(Connection, DisconnectIsExpectedAndEndsConnectionTasks) {
  ClientHarness h;
  h.client->Disconnect();
  EXPECT_FALSE(h.client->IsConnected());
  // Keepalive and handler queue loop are gone; the client's remaining tasks end quickly.
  ASSERT_TRUE(sim::Eventually([&] { return Peer(*h.client).tasks().Running() == 0; }));
  EXPECT_TRUE(h.log->Contains("Closing handler queue loop"));
  EXPECT_EQ(h.clock->Sleepers(), 0u);
  h.clock->Advance(std::chrono::minutes(5));
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
  EXPECT_EQ(h.router->ConnectionCount(), 1);
  EXPECT_FALSE(h.client->WaitForConnection(std::chrono::seconds(1)));
}

TEST(Connection, ResetConnectionEmitsDisconnectedAndReconnects) {
  ClientHarness h;
  h.client->ResetConnection();
  ASSERT_TRUE(h.events.WaitFor<events::Disconnected>());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>(2));
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 1u);
}

TEST(Connection, InitialFailureRetriesInBackgroundOnlyWhenRetryable) {
  for (int status : {403, 502}) {
    ClientHarness h(sim::HarnessOptions{true, false});
    h.client->InitialAutoReconnect = true;
    h.service->SetUpgradeStatus(status);
    auto st = h.client->Connect();
    if (status == 403) {
      EXPECT_FALSE(st) << status;
      EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
    } else {
      EXPECT_TRUE(st) << status;
      EXPECT_TRUE(h.events.WaitFor<events::Disconnected>());
      EXPECT_TRUE(h.log->Contains("Initial connection failed but reconnecting in background"));
      // The attempt at 0 s meets the refusal too; the one after 2 s gets in. The clock
      // stays put during that attempt, so its handshake wait cannot run out.
      ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("Error reconnecting after autoreconnect sleep"); }));
      h.Sleepers(1);
      h.service->SetUpgradeStatus(0);
      h.clock->Advance(std::chrono::seconds(2));
      EXPECT_TRUE(h.events.WaitFor<events::Connected>());
    }
  }
}

TEST(Connection, LogoutRemovesCompanionAndDeletesDevice) {
  ClientHarness h;
  ASSERT_TRUE(h.client->Logout(Context()));
  auto sent = h.FromClient(NodeMatch{"iq", "md", "set", "remove-companion-device", ""});
  ASSERT_EQ(sent.size(), 1u);
  const binary::Node& child = sent[0].node.GetChildren()[0];
  EXPECT_EQ(sim::AttrText(child, "jid"), "15551230000:7@s.whatsapp.net");
  EXPECT_EQ(sim::AttrText(child, "reason"), "user_initiated");
  EXPECT_EQ(sim::AttrText(sent[0].node, "to"), "s.whatsapp.net");
  EXPECT_TRUE(h.device->Deleted);
  EXPECT_EQ(h.StoredDevice(), nullptr);
  EXPECT_FALSE(h.client->IsConnected());
  auto again = h.client->Connect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), store::kErrInvalidUseOfDeletedDevice));
}

TEST(Connection, LogoutWithoutDeviceJIDFails) {
  ClientHarness h(sim::HarnessOptions{false, false});
  auto st = h.client->Logout(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotLoggedIn));
}

TEST(Connection, DifferentLIDInSuccessClearsStoredLID) {
  ClientHarness h(sim::HarnessOptions{true, false});
  h.device->LID = *types::ParseJID("999@lid");
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  EXPECT_TRUE(h.device->LID.IsZero());
  EXPECT_TRUE(h.log->Contains("Stored LID doesn't match one in connect success: 999@lid != 100000000000001:7@lid"));
}

TEST(Connection, SuccessWithoutLIDIsReported) {
  ClientHarness h(sim::HarnessOptions{true, false});
  h.router->SetLoginAnswer([](int, const sim::PayloadReport&) -> std::optional<binary::Node> {
    return binary::Node{"success", {{"t", std::string("1700000000")}}, {}};
  });
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  EXPECT_TRUE(h.device->GetLID().IsZero());
  EXPECT_TRUE(h.log->Contains("Connect success without a valid LID"));
}

TEST(Connection, UnifiedSessionIdStaysWithinAWeek) {
  ClientHarness h(sim::HarnessOptions{true, false});
  // An option like the others: set before connecting, which sends the first node.
  h.client->UnifiedSessionInterval = std::chrono::hours(1);
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  Peer(*h.client).sendUnifiedSession(true);  // rate limited
  Peer(*h.client).sendUnifiedSession(true);
  auto sent = h.FromClient(NodeMatch{"ib", "", "", "unified_session", ""});
  ASSERT_EQ(sent.size(), 1u);
  auto id = std::stoll(sim::AttrText(sent[0].node.GetChildren()[0], "id"));
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 604800000);
}

}  // namespace
}  // namespace kestrel::core
