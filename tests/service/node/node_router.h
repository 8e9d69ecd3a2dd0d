// The node side of the simulated service: it answers the client's nodes by
// default rules (by tag, namespace, type and child), applies fault rules,
// keeps a transcript of every node both ways, and an ack ledger of what it
// pushed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/core/binary/node.h"
#include "tests/service/node/ack_ledger.h"
#include "tests/service/node/fault_rule.h"
#include "tests/service/node/node_match.h"
#include "tests/service/node/transcript.h"
#include "tests/service/service.h"

namespace kestrel::sim {

struct NodeRouterOptions {
  ClockPtr clock;  // null: the real clock; tests share a manual clock with the client
  LoggerPtr log;
  std::string lid = "100000000000001@lid";  // sent in "success"
  int64_t prekey_count = 100;               // answered to the prekey count query
};

class NodeRouter {
 public:
  // A default answer: the node to send back for a request, or nothing.
  using Answer = std::function<std::optional<binary::Node>(const binary::Node& request)>;
  // The answer to a login; nothing sends no answer.
  using LoginAnswer = std::function<std::optional<binary::Node>(int connection_index, const PayloadReport& payload)>;

  NodeRouter(Service& service, NodeRouterOptions options);
  ~NodeRouter();
  NodeRouter(const NodeRouter&) = delete;
  NodeRouter& operator=(const NodeRouter&) = delete;

  // Rules added later win over earlier ones and over the built-in answers.
  void SetAnswer(NodeMatch match, Answer answer);
  void SetLoginAnswer(LoginAnswer answer);
  void AddFault(FaultRule rule);
  void ClearFaults();

  // Sends a node on the current connection and records it. Messages, receipts,
  // notifications and calls go into the ack ledger.
  Status Push(const binary::Node& node);
  // A "stream:error" with this code (and a conflict child when type is set).
  Status SendStreamError(const std::string& code, const std::string& conflict_type = "", bool close = true);
  Status SendFailure(int reason, bool close = true);
  // Drops the current connection (no stream end).
  void CloseAbrupt();
  // A stream end, then the connection closes.
  void CloseClean();

  // The connection that finished its handshake last.
  std::shared_ptr<Connection> Current() const;
  // Waits for the nth established connection (1-based) since the router
  // started, for at most `limit`.
  Result<std::shared_ptr<Connection>> WaitForConnection(const Context& ctx, int n,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  int ConnectionCount() const;

  Transcript& transcript() { return transcript_; }
  AckLedger& acks() { return acks_; }
  // Requests that a fault kept unanswered, by id.
  std::vector<std::string> Unanswered() const;

  // The default answer to an "iq" of type result.
  static binary::Node ResultFor(const binary::Node& request, binary::Nodes content = {});
  // An "iq" of type error with an "error" child carrying code and text.
  static binary::Node ErrorFor(const binary::Node& request, int code, const std::string& text);

 private:
  void WatchConnections(const Context& ctx);
  void OnFrame(Connection& conn, Bytes frame);
  void Handle(Connection& conn, const binary::Node& node);
  std::optional<binary::Node> DefaultAnswer(const binary::Node& node);
  void Apply(Connection& conn, const binary::Node& node, const FaultRule& rule);
  Status SendOn(Connection& conn, const binary::Node& node);
  std::optional<FaultRule> TakeFault(const binary::Node& node);

  // Connections keep the frame handler they started with; the gate lets the
  // router's end wait for frames in flight and turn away the rest.
  struct Gate {
    std::shared_mutex mu;
    NodeRouter* router = nullptr;
  };

  Service& service_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  NodeRouterOptions options_;
  ClockPtr clock_;
  LoggerPtr log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<NodeMatch, Answer>> answers_;
  LoginAnswer login_answer_;
  struct ActiveFault {
    FaultRule rule;
    int seen = 0;
    bool spent = false;
  };
  std::vector<ActiveFault> faults_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::string> unanswered_;

  Transcript transcript_;
  AckLedger acks_;
  TaskGroup tasks_;  // last: stopped before the rest goes
};

// Puts the router's frame handler in place and answers logins.
inline constexpr std::string_view kServerAddress = "s.whatsapp.net";

}  // namespace kestrel::sim
