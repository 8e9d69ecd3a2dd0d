#include "tests/service/node/node_router.h"

#include "base/format.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/types/jid.h"

namespace kestrel::sim {
namespace {

types::JID ServerJID() { return types::NewJID("", kServerAddress); }

}  // namespace

NodeRouter::NodeRouter(Service& service, NodeRouterOptions options)
    : service_(service),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : RealClock()),
      log_(options_.log ? options_.log : NewNoopLogger()),
      tasks_(log_) {
  gate_->router = this;
  service_.SetFrameHandler([gate = gate_](Connection& conn, Bytes frame) {
    std::shared_lock<std::shared_mutex> g(gate->mu);
    if (gate->router) gate->router->OnFrame(conn, std::move(frame));
  });
  tasks_.Go("sim connections", [this](const Context& ctx) { WatchConnections(ctx); });
}

NodeRouter::~NodeRouter() {
  {
    std::unique_lock<std::shared_mutex> g(gate_->mu);
    gate_->router = nullptr;
  }
  tasks_.Stop();
  service_.SetFrameHandler(nullptr);
}

binary::Node NodeRouter::ResultFor(const binary::Node& request, binary::Nodes content) {
  binary::AttrMap attrs;
  attrs["id"] = AttrText(request, "id");
  attrs["type"] = std::string("result");
  attrs["from"] = ServerJID();
  binary::Node node{"iq", std::move(attrs), {}};
  if (!content.empty()) node.Content = std::move(content);
  return node;
}

binary::Node NodeRouter::ErrorFor(const binary::Node& request, int code, const std::string& text) {
  binary::AttrMap attrs;
  attrs["id"] = AttrText(request, "id");
  attrs["type"] = std::string("error");
  attrs["from"] = ServerJID();
  binary::AttrMap err;
  err["code"] = std::to_string(code);
  err["text"] = text;
  return binary::Node{"iq", std::move(attrs), binary::Nodes{binary::Node{"error", std::move(err), {}}}};
}

void NodeRouter::SetAnswer(NodeMatch match, Answer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.emplace_back(std::move(match), std::move(answer));
}

void NodeRouter::SetLoginAnswer(LoginAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  login_answer_ = std::move(answer);
}

void NodeRouter::AddFault(FaultRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(ActiveFault{std::move(rule), 0, false});
}

void NodeRouter::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

std::shared_ptr<Connection> NodeRouter::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return connections_.empty() ? nullptr : connections_.back();
}

int NodeRouter::ConnectionCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(connections_.size());
}

Result<std::shared_ptr<Connection>> NodeRouter::WaitForConnection(const Context& ctx, int n,
                                                                  std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  auto got =
      ctx.WaitUntil(lk, cv_, Context::Clock::now() + limit, [&] { return static_cast<int>(connections_.size()) >= n; });
  if (!got) return Fail(got.error());
  if (!*got)
    return Fail(Errorf("sim: no connection %d within %d ms (%d so far)", n, limit.count(), connections_.size()));
  return connections_[n - 1];
}

std::vector<std::string> NodeRouter::Unanswered() const {
  std::lock_guard<std::mutex> g(mu_);
  return unanswered_;
}

void NodeRouter::WatchConnections(const Context& ctx) {
  for (;;) {
    auto conn = service_.NextConnection(ctx);
    if (!conn) return;
    if ((*conn)->state() != Connection::State::kEstablished) continue;
    int index;
    LoginAnswer login;
    {
      std::lock_guard<std::mutex> g(mu_);
      connections_.push_back(*conn);
      index = static_cast<int>(connections_.size());
      login = login_answer_;
      cv_.notify_all();
    }
    PayloadReport payload = (*conn)->payload();
    std::optional<binary::Node> answer;
    if (login) {
      answer = login(index, payload);
    } else if (payload.kind == PayloadReport::Kind::kLogin) {
      binary::AttrMap attrs;
      attrs["t"] = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
      if (auto lid = types::ParseJID(options_.lid)) {
        // The account's LID with the logging-in device, as pair-success gave it.
        types::JID device_lid = *lid;
        device_lid.Device = static_cast<uint16_t>(payload.device);
        attrs["lid"] = device_lid;
      }
      answer = binary::Node{"success", std::move(attrs), {}};
    }
    if (answer) {
      if (auto st = SendOn(**conn, *answer); !st) log_->Warnf("sim: login answer not sent: %v", st.error());
    }
  }
}

Status NodeRouter::SendOn(Connection& conn, const binary::Node& node) {
  auto payload = binary::Marshal(node);
  if (!payload) return Fail(payload.error());
  transcript_.Add(TranscriptEntry{Direction::kToClient, conn.id(), node, *payload});
  acks_.Pushed(node);
  return conn.SendFrame(*payload);
}

Status NodeRouter::Push(const binary::Node& node) {
  auto conn = Current();
  if (!conn) return Fail(Error::New("sim: no connection"));
  return SendOn(*conn, node);
}

Status NodeRouter::SendStreamError(const std::string& code, const std::string& conflict_type, bool close) {
  auto conn = Current();
  if (!conn) return Fail(Error::New("sim: no connection"));
  binary::AttrMap attrs;
  if (!code.empty()) attrs["code"] = code;
  binary::Node node{"stream:error", std::move(attrs), {}};
  if (!conflict_type.empty()) {
    binary::AttrMap c;
    c["type"] = conflict_type;
    node.Content = binary::Nodes{binary::Node{"conflict", std::move(c), {}}};
  }
  auto st = SendOn(*conn, node);
  if (close) CloseClean();
  return st;
}

Status NodeRouter::SendFailure(int reason, bool close) {
  auto conn = Current();
  if (!conn) return Fail(Error::New("sim: no connection"));
  binary::AttrMap attrs;
  attrs["reason"] = std::to_string(reason);
  auto st = SendOn(*conn, binary::Node{"failure", std::move(attrs), {}});
  if (close) CloseClean();
  return st;
}

void NodeRouter::CloseAbrupt() {
  if (auto conn = Current()) conn->Close();
}

void NodeRouter::CloseClean() {
  auto conn = Current();
  if (!conn) return;
  // The transport has no close handshake of its own: the stream end node is
  // what tells the client the close is orderly.
  (void)SendOn(*conn, binary::Node{"xmlstreamend", {}, {}});
  conn->Close();
}

void NodeRouter::OnFrame(Connection& conn, Bytes frame) {
  auto node = binary::DecodePayload(frame);
  if (!node) {
    log_->Warnf("sim: undecodable node from client: %v", node.error());
    return;
  }
  transcript_.Add(TranscriptEntry{Direction::kFromClient, conn.id(), *node, std::move(frame)});
  Handle(conn, *node);
}

std::optional<FaultRule> NodeRouter::TakeFault(const binary::Node& node) {
  std::lock_guard<std::mutex> g(mu_);
  // Every rule counts its own occurrences; the newest rule that fires wins.
  ActiveFault* fired = nullptr;
  for (auto& f : faults_) {
    if (f.spent || !f.rule.match.Matches(node)) continue;
    ++f.seen;
    if (f.rule.nth != 0 && f.seen != f.rule.nth) continue;
    fired = &f;
  }
  if (fired == nullptr) return std::nullopt;
  if (fired->rule.once || fired->rule.nth != 0) fired->spent = true;
  return fired->rule;
}

void NodeRouter::Handle(Connection& conn, const binary::Node& node) {
  if (node.Tag == "ack") {
    acks_.Acked(node);
    return;
  }
  if (auto fault = TakeFault(node)) {
    Apply(conn, node, *fault);
    return;
  }
  if (auto answer = DefaultAnswer(node)) {
    if (auto st = SendOn(conn, *answer); !st) log_->Warnf("sim: answer not sent: %v", st.error());
  }
}

void NodeRouter::Apply(Connection& conn, const binary::Node& node, const FaultRule& rule) {
  auto close_now = [&](bool clean) {
    if (clean) (void)SendOn(conn, binary::Node{"xmlstreamend", {}, {}});
    conn.Close();
  };
  switch (rule.action) {
    case FaultAction::kDrop:
      return;
    case FaultAction::kNeverAnswer: {
      std::lock_guard<std::mutex> g(mu_);
      unanswered_.push_back(AttrText(node, "id"));
      return;
    }
    case FaultAction::kDelay: {
      auto answer = DefaultAnswer(node);
      if (!answer) return;
      auto target = conn.shared_from_this();
      tasks_.Go("sim delayed answer", [this, target, a = *answer, d = rule.delay](const Context& ctx) {
        if (clock_->Sleep(ctx, d)) (void)SendOn(*target, a);
      });
      return;
    }
    case FaultAction::kReply: {
      binary::Node reply = rule.reply.value_or(ResultFor(node));
      if (reply.Attrs.find("id") == reply.Attrs.end() && reply.Tag == "iq") reply.Attrs["id"] = AttrText(node, "id");
      (void)SendOn(conn, reply);
      return;
    }
    case FaultAction::kCloseClean:
      close_now(true);
      return;
    case FaultAction::kCloseAbrupt:
      close_now(false);
      return;
    case FaultAction::kStreamError: {
      binary::AttrMap attrs;
      if (!rule.code.empty()) attrs["code"] = rule.code;
      binary::Node err{"stream:error", std::move(attrs), {}};
      if (!rule.conflict.empty()) {
        binary::AttrMap c;
        c["type"] = rule.conflict;
        err.Content = binary::Nodes{binary::Node{"conflict", std::move(c), {}}};
      }
      (void)SendOn(conn, err);
      if (rule.close_after) close_now(true);
      return;
    }
    case FaultAction::kLoseAnswer:
      (void)DefaultAnswer(node);
      return;
    case FaultAction::kAnswerLost:
      (void)DefaultAnswer(node);
      close_now(false);
      return;
    case FaultAction::kFailure: {
      binary::AttrMap attrs;
      attrs["reason"] = std::to_string(rule.reason);
      (void)SendOn(conn, binary::Node{"failure", std::move(attrs), {}});
      if (rule.close_after) close_now(true);
      return;
    }
  }
}

std::optional<binary::Node> NodeRouter::DefaultAnswer(const binary::Node& node) {
  Answer custom;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
      if (it->first.Matches(node)) {
        custom = it->second;
        break;
      }
    }
  }
  if (custom) return custom(node);
  if (node.Tag != "iq") return std::nullopt;
  const std::string type = AttrText(node, "type");
  if (type != "get" && type != "set") return std::nullopt;
  const std::string xmlns = AttrText(node, "xmlns");
  if (xmlns == "encrypt" && type == "get" && node.FindChildByTag({"count"}) != nullptr) {
    binary::AttrMap attrs;
    attrs["value"] = std::to_string(options_.prekey_count);
    return ResultFor(node, {binary::Node{"count", std::move(attrs), {}}});
  }
  if (xmlns == "w:mex") {
    binary::AttrMap attrs;
    return ResultFor(node, {binary::Node{"result", std::move(attrs), ToBytes(R"({"data":{}})")}});
  }
  // Pings, passive/active, logout and everything else: a plain result.
  return ResultFor(node);
}

}  // namespace kestrel::sim
