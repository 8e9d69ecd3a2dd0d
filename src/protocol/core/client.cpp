#include "protocol/core/client.h"

#include "base/crypto.h"
#include "base/format.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::core {

uint32_t NextEventHandlerID() {
  static std::atomic<uint32_t> counter{0};
  return ++counter;
}

std::string ClientVersionText() {
  return Sprintf("%d.%d.%d", socket::kClientVersion.primary, socket::kClientVersion.secondary,
                 socket::kClientVersion.tertiary);
}

std::unique_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, LoggerPtr log) {
  return std::unique_ptr<Client>(new Client(std::move(device), std::move(log)));
}

Client::Client(std::shared_ptr<store::Device> device, LoggerPtr log)
    : Store(std::move(device)),
      Log(log ? std::move(log) : NewNoopLogger()),
      event_handlers_([](const events::Event& e) { return std::string(events::TypeName(e)); }),
      tasks_(Log->Sub("Tasks")) {
  recv_log_ = Log->Sub("Recv");
  send_log_ = Log->Sub("Send");
  uint8_t id_bytes[2] = {0, 0};
  if (!crypto::FillRandom(std::span<uint8_t>(id_bytes, 2))) {
    // The id prefix only has to differ between clients; a weak one is no risk.
    id_bytes[0] = static_cast<uint8_t>(std::random_device{}());
    id_bytes[1] = static_cast<uint8_t>(std::random_device{}());
  }
  unique_id_ = Sprintf("%d.%d-", id_bytes[0], id_bytes[1]);
  rng_.seed(std::random_device{}());
  const auto own_id = Store ? Store->GetID() : std::nullopt;
  paired_ = own_id.has_value() && !own_id->IsZero();
  socket_wait_ = std::make_shared<Event>();
  installNodeHandlers();
}

Client::~Client() {
  tasks_.Cancel();
  Disconnect();
  tasks_.Wait();
  // A reconnect that was under way when the tasks were cancelled may have left a socket.
  Disconnect();
  // Socket threads may still be inside a callback; wait for them and turn later ones away.
  std::unique_lock<std::shared_mutex> g(liveness_->mu);
  liveness_->alive = false;
}

std::chrono::system_clock::time_point Client::LastSuccessfulConnect() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return last_successful_connect_;
}

std::string Client::generateRequestID() { return unique_id_ + std::to_string(++id_counter_); }

bool Client::lastKeepAliveIs(std::string_view id) const {
  std::lock_guard<std::mutex> g(keepalive_id_mu_);
  return !last_keepalive_id_.empty() && last_keepalive_id_ == id;
}

void Client::setLastKeepAliveID(std::string id) {
  std::lock_guard<std::mutex> g(keepalive_id_mu_);
  last_keepalive_id_ = std::move(id);
}

bool Client::shouldLogNode(const binary::Node& node) const {
  if (node.Tag != "iq" || node.HasContent()) return true;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end()) return true;
  const auto* id = std::get_if<std::string>(&it->second);
  return id == nullptr || !lastKeepAliveIs(*id);
}

uint32_t Client::AddEventHandler(std::function<void(const events::Event&)> handler) {
  return event_handlers_.Add([h = std::move(handler)](const events::Event& e) {
    h(e);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(std::function<bool(const events::Event&)> handler) {
  return event_handlers_.Add(std::move(handler));
}

bool Client::RemoveEventHandler(uint32_t id) { return event_handlers_.Remove(id); }
void Client::RemoveEventHandlers() { event_handlers_.Clear(); }

bool Client::dispatchEvent(const events::Event& event) { return event_handlers_.Dispatch(event, Log); }

// Events whose handlers may call back into the client (connect, disconnect)
// leave the node handler task for the event worker, in the order emitted.
void Client::emitInTask(std::string name, events::Event event) {
  if (!event_queue_.Post(tasks_.context(),
                         [this, event = std::move(event)](const Context&) { dispatchEvent(event); })) {
    Log->Debugf("Not emitting %s: the client is stopping", name);
  }
}

std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const {
  std::shared_lock<std::shared_mutex> g(socket_lock_);
  return socket_;
}

void Client::ExpectDisconnect() {
  force_auto_reconnect_ = false;
  expected_disconnect_.Set();
}

bool Client::IsConnected() const {
  std::shared_lock<std::shared_mutex> g(socket_lock_);
  return socket_ && socket_->IsConnected();
}

void Client::SetNodeHandler(std::string tag, NodeHandler handler) {
  std::unique_lock<std::shared_mutex> g(node_handlers_mu_);
  node_handlers_[std::move(tag)] = std::move(handler);
}

void Client::SetNotificationHandler(std::string type, NotificationHandler handler, bool in_task) {
  std::unique_lock<std::shared_mutex> g(node_handlers_mu_);
  notification_handlers_[std::move(type)] = NotificationEntry{std::move(handler), in_task};
}

void Client::installNodeHandlers() {
  auto bind = [this](void (Client::*fn)(const Context&, const binary::Node&)) {
    return [this, fn](const Context& ctx, const binary::Node& node) { (this->*fn)(ctx, node); };
  };
  // Message and receipt handling come with their own modules; until one is
  // installed the node is acknowledged and logged.
  for (const char* tag : {"message", "status", "appdata", "receipt"}) {
    node_handlers_[tag] = bind(&Client::handleAckedNode);
  }
  node_handlers_["chatstate"] = bind(&Client::handleChatState);
  node_handlers_["presence"] = bind(&Client::handlePresence);
  node_handlers_["call"] = bind(&Client::handleCallEvent);
  node_handlers_["notification"] = bind(&Client::handleNotification);
  node_handlers_["success"] = bind(&Client::handleConnectSuccess);
  node_handlers_["failure"] = bind(&Client::handleConnectFailure);
  node_handlers_["stream:error"] = bind(&Client::handleStreamError);
  node_handlers_["iq"] = bind(&Client::handleIQ);
  node_handlers_["ib"] = bind(&Client::handleIB);
}

}  // namespace kestrel::core
