// Requests and their answers against the simulated service.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/sync.h"
#include "protocol/core/client.h"
#include "tests/protocol/core/client_test_peer.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;
using sim::Direction;
using sim::FaultAction;
using sim::FaultRule;
using sim::NodeMatch;
using sim::NodeRouter;

InfoQuery TestQuery(std::string child = "probe") {
  InfoQuery q;
  q.Namespace = "test";
  q.Type = "get";
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{std::move(child), {}, {}}};
  return q;
}

TEST(Requests, IdsArePrefixAndCounter) {
  ClientHarness h(sim::HarnessOptions{true, false});
  std::string prefix = Peer(*h.client).uniqueID();
  unsigned a = 256, b = 256;
  char dash = 0;
  ASSERT_EQ(std::sscanf(prefix.c_str(), "%u.%u%c", &a, &b, &dash), 3) << prefix;
  EXPECT_EQ(dash, '-');
  EXPECT_LE(a, 255u);
  EXPECT_LE(b, 255u);
  EXPECT_EQ(prefix, std::to_string(a) + "." + std::to_string(b) + "-");
  EXPECT_EQ(Peer(*h.client).generateRequestID(), prefix + "1");
  EXPECT_EQ(Peer(*h.client).generateRequestID(), prefix + "2");
}

TEST(Requests, AttributesInOrderAndAnswerMatched) {
  ClientHarness h;
  InfoQuery q = TestQuery();
  q.SMaxID = "7";
  q.Target = *types::ParseJID("123@g.us");
  auto answer = Peer(*h.client).sendIQ(Context(), q);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(sim::AttrText(*answer, "type"), "result");
  auto sent = h.FromClient(NodeMatch{"iq", "test", "get", "probe", ""});
  const auto& attrs = sent[0].node.Attrs;
  EXPECT_EQ(sim::AttrText(sent[0].node, "smax_id"), "7");
  EXPECT_EQ(sim::AttrText(sent[0].node, "target"), "123@g.us");
  EXPECT_EQ(attrs.size(), 6u);
  EXPECT_EQ(Peer(*h.client).responseWaiters().Size(), 0u);
}

TEST(Requests, ConcurrentRequestsGetTheirOwnAnswers) {
  ClientHarness h;
  // The first request's answer comes only after the second's.
  h.router->AddFault(
      FaultRule{NodeMatch{"iq", "test", "", "first", ""}, 0, FaultAction::kDelay, std::chrono::seconds(1)});
  h.router->SetAnswer(NodeMatch{"iq", "test"}, [](const binary::Node& req) -> std::optional<binary::Node> {
    binary::AttrMap a;
    a["which"] = req.GetChildren()[0].Tag;
    return NodeRouter::ResultFor(req, {binary::Node{"echo", std::move(a), {}}});
  });
  Result<binary::Node> first = Fail(Error::New("not run"));
  std::thread t([&] { first = Peer(*h.client).sendIQ(Context(), TestQuery("first")); });
  h.FromClient(NodeMatch{"iq", "test", "", "first", ""});
  auto second = Peer(*h.client).sendIQ(Context(), TestQuery("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(sim::AttrText(second->GetChildByTag("echo"), "which"), "second");
  h.Sleepers(3);  // keepalive, the first request's timer and the delayed answer
  h.clock->Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(sim::AttrText(first->GetChildByTag("echo"), "which"), "first");
  EXPECT_NE(sim::AttrText(*first, "id"), sim::AttrText(*second, "id"));
}

TEST(Requests, ErrorAnswerBecomesIQError) {
  ClientHarness h;
  h.router->SetAnswer(NodeMatch{"iq", "test"}, [](const binary::Node& req) -> std::optional<binary::Node> {
    return NodeRouter::ErrorFor(req, 404, "item-not-found");
  });
  auto answer = Peer(*h.client).sendIQ(Context(), TestQuery());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), kErrIQNotFound));
  EXPECT_FALSE(Is(answer.error(), kErrIQForbidden));
  EXPECT_EQ(answer.error().Message(), "info query returned status 404: item-not-found");
  const auto* iq = As<IQError>(answer.error());
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 404);
  ASSERT_TRUE(iq->RawNode);
  EXPECT_EQ(iq->RawNode->Tag, "iq");
  ASSERT_TRUE(iq->ErrorNode);
  EXPECT_EQ(iq->ErrorNode->Tag, "error");
}

TEST(Requests, AckForPendingRequestIsAnUnexpectedResponse) {
  ClientHarness h;
  h.router->SetAnswer(NodeMatch{"iq", "test"}, [](const binary::Node& req) -> std::optional<binary::Node> {
    binary::AttrMap a;
    a["id"] = sim::AttrText(req, "id");
    a["class"] = std::string("iq");
    return binary::Node{"ack", std::move(a), {}};
  });
  auto answer = Peer(*h.client).sendIQ(Context(), TestQuery());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Message().starts_with("info query returned unexpected response: "))
      << answer.error().Message();
  const auto* iq = As<IQError>(answer.error());
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 0);
  EXPECT_FALSE(iq->ErrorNode);
  ASSERT_TRUE(iq->RawNode);
  EXPECT_EQ(iq->RawNode->Tag, "ack");
}

TEST(Requests, UnansweredRequestTimesOut) {
  ClientHarness h;
  h.router->AddFault(FaultRule{NodeMatch{"iq", "test"}, 0, FaultAction::kNeverAnswer});
  Result<binary::Node> answer = Fail(Error::New("not run"));
  std::thread t([&] { answer = Peer(*h.client).sendIQ(Context(), TestQuery()); });
  h.FromClient(NodeMatch{"iq", "test"});
  h.Sleepers(2);  // keepalive and the request's timeout
  h.clock->Advance(std::chrono::seconds(74));
  h.clock->Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), kErrIQTimedOut));
  EXPECT_EQ(answer.error().Message(), "info query timed out");
}

TEST(Requests, ContextEndsTheWait) {
  ClientHarness h;
  h.router->AddFault(FaultRule{NodeMatch{"iq", "test"}, 0, FaultAction::kNeverAnswer});
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = cancel] {
    h.FromClient(NodeMatch{"iq", "test"});
    c();
  });
  auto answer = Peer(*h.client).sendIQ(ctx, TestQuery());
  t.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), kErrCanceled));
}

TEST(Requests, ResentByteForByteAfter515) {
  ClientHarness h;
  // The first copy gets a 515 instead of an answer; the resent one is answered.
  FaultRule rule{NodeMatch{"iq", "test"}, 1, FaultAction::kStreamError};
  rule.code = "515";
  h.router->AddFault(rule);
  auto answer = Peer(*h.client).sendIQ(Context(), TestQuery());
  ASSERT_TRUE(answer) << answer.error().Message();
  auto sent = h.FromClient(NodeMatch{"iq", "test"}, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame, sent[1].frame);
  EXPECT_EQ(sent[0].connection + 1, sent[1].connection);
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
}

TEST(Requests, NotResentAfter401) {
  ClientHarness h;
  FaultRule rule{NodeMatch{"iq", "test"}, 1, FaultAction::kStreamError};
  rule.code = "401";
  rule.conflict = "device_removed";
  h.router->AddFault(rule);
  auto answer = Peer(*h.client).sendIQ(Context(), TestQuery());
  ASSERT_FALSE(answer);
  const auto* dc = As<DisconnectedError>(answer.error());
  ASSERT_NE(dc, nullptr) << answer.error().Message();
  EXPECT_EQ(answer.error().Message(), "websocket disconnected before info query returned response");
  EXPECT_EQ(dc->Node.Tag, "stream:error");
  EXPECT_EQ(h.router->transcript().Matching(Direction::kFromClient, NodeMatch{"iq", "test"}).size(), 1u);
}

// The server closes right after a connect failure; the failure still counts when
// the close ends the handler queue before the node's turn.
TEST(Requests, FailureQueuedBehindTheCloseIsStillHandled) {
  ClientHarness h;
  Event entered, release;
  h.client->SetNotificationHandler("sim_block", [&](const Context&, const binary::Node&) {
    entered.Set();
    release.Wait(Context());
    return false;
  });
  binary::AttrMap block;
  block["id"] = std::string("b1");
  block["type"] = std::string("sim_block");
  block["from"] = types::kServerJID;
  ASSERT_TRUE(h.router->Push(binary::Node{"notification", std::move(block), {}}));
  ASSERT_TRUE(entered.Wait(Context()));
  binary::AttrMap failure;
  failure["reason"] = std::string("402");
  failure["code"] = std::string("101");
  ASSERT_TRUE(h.router->Push(binary::Node{"failure", std::move(failure), {}}));
  ASSERT_TRUE(sim::Eventually(
      [&] { return !h.router->transcript().Matching(Direction::kToClient, NodeMatch{"failure"}).empty(); }));
  h.router->CloseClean();
  ASSERT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); }));
  release.Set();
  ASSERT_TRUE(h.events.WaitFor<events::TemporaryBan>());
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
}

TEST(Requests, NoRetryGivesDisconnectedAtOnce) {
  ClientHarness h;
  FaultRule rule{NodeMatch{"iq", "test"}, 1, FaultAction::kStreamError};
  rule.code = "515";
  h.router->AddFault(rule);
  InfoQuery q = TestQuery();
  q.NoRetry = true;
  auto answer = Peer(*h.client).sendIQ(Context(), q);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), NewDisconnectedError("info query", binary::Node{})));
}

TEST(Requests, ResentRequestKeepsItsRemainingTimeout) {
  ClientHarness h(sim::HarnessOptions{true, false});
  // No ping while the clock moves: the only sleepers are the keepalive's and the request's.
  h.client->Transport.timing.keepalive_interval_min = std::chrono::hours(1);
  h.client->Transport.timing.keepalive_interval_max = std::chrono::hours(2);
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  // Answer nothing on the second connection either.
  h.router->AddFault(FaultRule{NodeMatch{"iq", "test"}, 2, FaultAction::kNeverAnswer});
  h.router->AddFault(FaultRule{NodeMatch{"iq", "test"}, 1, FaultAction::kNeverAnswer});
  InfoQuery q = TestQuery();
  q.Timeout = std::chrono::seconds(60);
  Result<binary::Node> answer = Fail(Error::New("not run"));
  std::thread t([&] { answer = Peer(*h.client).sendIQ(Context(), q); });
  h.FromClient(NodeMatch{"iq", "test"});
  h.Sleepers(2);
  h.clock->Advance(std::chrono::seconds(40));
  ASSERT_TRUE(h.router->SendStreamError("515"));
  h.FromClient(NodeMatch{"iq", "test"}, 2);
  ASSERT_TRUE(h.events.WaitFor<events::Connected>(2));
  h.Sleepers(2);
  h.clock->Advance(std::chrono::seconds(20));
  t.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), kErrIQTimedOut));
}

TEST(Requests, NotConnectedFailsAtOnce) {
  ClientHarness h(sim::HarnessOptions{true, false});
  auto answer = Peer(*h.client).sendIQ(Context(), TestQuery());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), kErrNotConnected));
  EXPECT_EQ(Peer(*h.client).responseWaiters().Size(), 0u);
}

TEST(Requests, MexQueryGivesData) {
  ClientHarness h;
  h.router->SetAnswer(NodeMatch{"iq", "w:mex"}, [](const binary::Node& req) -> std::optional<binary::Node> {
    std::string body =
        R"({"data":{"xwa2_newsletter_subscribed":[]},"errors":[{"message":"boom","extensions":{"error_code":500,"severity":"CRITICAL"}}]})";
    return NodeRouter::ResultFor(req, {binary::Node{"result", {}, ToBytes(body)}});
  });
  auto data = Peer(*h.client).sendMexIQ(Context(), "6388546374527196", "{}");
  ASSERT_FALSE(data);
  const auto* withData = As<MexDataError>(data.error());
  ASSERT_NE(withData, nullptr);
  EXPECT_EQ(withData->Data, R"({"xwa2_newsletter_subscribed":[]})");
  EXPECT_EQ(data.error().Message(), "graphql error: 500 boom (CRITICAL)");
  auto sent = h.FromClient(NodeMatch{"iq", "w:mex", "get", "query", ""});
  const auto& query = sent[0].node.GetChildren()[0];
  EXPECT_EQ(sim::AttrText(query, "query_id"), "6388546374527196");
  EXPECT_EQ(ToString(std::get<Bytes>(query.Content)), R"({"variables":{}})");
}

}  // namespace
}  // namespace kestrel::core
