// The protocol client: one per account device. It owns the connection (socket,
// handshake, keepalive, reconnects), sends requests and matches their answers,
// and dispatches incoming nodes to handlers and events to the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/errors.h"
#include "protocol/core/event_registry.h"
#include "protocol/core/expected_disconnect.h"
#include "protocol/core/http_client.h"
#include "protocol/core/info_query.h"
#include "protocol/core/response_waiters.h"
#include "protocol/core/socket/noise_socket.h"
#include "protocol/core/socket/transport_options.h"
#include "protocol/core/types/events/event.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/newsletter.h"
#include "protocol/core/work_queue.h"
#include "store/device.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace kestrel::pairing {
class ClientAdapter;
}

namespace kestrel::core {

inline constexpr size_t kHandlerQueueSize = 2048;
// Events emitted off the node handler task, and notification handlers that
// run beside it, each wait in a queue of this size for one worker.
inline constexpr size_t kEventQueueSize = 256;
inline constexpr size_t kBackgroundQueueSize = 256;

using NodeHandler = std::function<void(const Context& ctx, const binary::Node& node)>;
// Returns true when handling failed (the acknowledgement is then withheld).
using NotificationHandler = std::function<bool(const Context& ctx, const binary::Node& node)>;
using NodeQueue = std::shared_ptr<Channel<binary::Node>>;

// A GraphQL answer with errors: the errors, and the data that came with them.
class MexDataError final : public ErrorBase {
 public:
  MexDataError(std::string data, Error err) : Data(std::move(data)), Err(std::move(err)) {}
  std::string Data;
  Error Err;
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }
};

class NewslettersDecodeError final : public ErrorBase {
 public:
  NewslettersDecodeError(std::vector<types::NewsletterMetadata> decoded, Error err)
      : Decoded(std::move(decoded)), Err(std::move(err)) {}
  std::vector<types::NewsletterMetadata> Decoded;
  Error Err;
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }
};

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

class Client {
 public:
  // A null logger discards everything.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, LoggerPtr log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Connection fields and options ----
  std::shared_ptr<store::Device> Store;
  LoggerPtr Log;
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  bool DisableLoginAutoReconnect = false;
  bool AutoTrustIdentity = true;
  bool SynchronousAck = false;
  // The application downloads history-sync blobs itself; the second also
  // keeps the "hist_sync" receipt back.
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // Off by default: ask the own phone to resend messages this device cannot decrypt.
  bool AutomaticMessageRerequestFromPhone = false;
  // Filled in by history sync: the request to the phone on a message's first
  // retry receipt, inline when immediate, else after a delay.
  std::function<void(const Context& ctx, const types::MessageInfo& info, bool immediate)> RequestMessageFromPhoneHook;
  std::function<bool(const Error&)> AutoReconnectHook;
  std::chrono::nanoseconds UnifiedSessionInterval{0};
  std::optional<core::MessengerConfig> MessengerConfig;
  std::function<Status(const Context&)> RefreshCAT;
  std::string UserAgent;
  socket::HeaderList WebSocketHeaders;
  Context BackgroundEventCtx = Context::Background();
  // Replaces the login payload built from the device.
  std::function<WAWebProtobufsWa6::ClientPayload()> GetClientPayload;
  // Endpoint, root key, trust anchor, waits and clock of the transport; the
  // defaults are the production values.
  socket::TransportOptions Transport;
  // Filled in by the prekey logic; called at connect success when a count is low.
  std::function<void(const Context& ctx, bool initial_upload)> UploadPreKeysHook;
  std::function<void()> DeleteExpiredPrivacyTokensHook;
  // Filled in by the token logic: the privacy token to send to a contact
  // (empty when none is usable). Unset, the client reads the store itself.
  std::function<Result<Bytes>(const Context& ctx, const types::JID& jid)> EnsureTCTokenHook;

  // Number of consecutive reconnect attempts since the last success.
  std::atomic<int> AutoReconnectErrors{0};
  std::chrono::system_clock::time_point LastSuccessfulConnect() const;

  // ---- Connection lifecycle ----
  Status Connect();
  Status ConnectContext(const Context& ctx);
  bool IsConnected() const;
  bool IsLoggedIn() const { return is_logged_in_.load(); }
  // True once connected and logged in; false when the timeout passes or a
  // disconnect is expected.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  void Disconnect();
  void ResetConnection();
  Status Logout(const Context& ctx);
  Status SetPassive(const Context& ctx, bool passive);
  Status SetProxyAddress(std::string_view address);
  void SetProxy(ProxyFunc proxy);
  void SetSOCKSProxy(SOCKSDialer dialer);
  void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second);

  // ---- Presence ----
  // "available" or "unavailable"; needs the own push name.
  Status SendPresence(const Context& ctx, std::string_view state);
  Status SubscribePresence(const Context& ctx, const types::JID& jid);
  // state "composing" or "paused"; media ("audio") only while composing.
  Status SendChatPresence(const Context& ctx, const types::JID& jid, std::string_view state, std::string_view media);
  bool ErrorOnSubscribePresenceWithoutToken = false;

  // ---- Events ----
  uint32_t AddEventHandler(std::function<void(const events::Event&)> handler);
  uint32_t AddEventHandlerWithSuccessStatus(std::function<bool(const events::Event&)> handler);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();
  // True when a handler reported failure.
  bool dispatchEvent(const events::Event& event);

  // A decoding failure is a NewslettersDecodeError holding what was decoded.
  Result<std::vector<types::NewsletterMetadata>> GetSubscribedNewsletters(const Context& ctx);

  // ---- Installation of modules ----
  // Other modules install their handlers (through pairing::ClientHost and its
  // adapter for what else they need); the table starts with the 13 tags.
  void SetNodeHandler(std::string tag, NodeHandler handler);
  void SetNotificationHandler(std::string type, NotificationHandler handler, bool in_task = false);
  // Test latch: runs on the frame consumer for every decoded node, before the
  // node is routed. Set before connecting.
  void SetDecodedNodeHook(std::function<void(const binary::Node&)> hook) { decoded_node_hook_ = std::move(hook); }

  std::chrono::seconds serverTimeOffset() const { return std::chrono::seconds(server_time_offset_.load()); }
  bool IsExpectedDisconnect() const { return expected_disconnect_.IsSet(); }

 private:
  // Modules reach the internals through the adapter; tests through their peer.
  friend class pairing::ClientAdapter;
  friend class ModuleAccess;
  friend class ClientTestPeer;

  // Off: delivery receipts go out as "inactive".
  std::atomic<int> sendActiveReceipts{0};
  // The unified-session telemetry node; rate limited after login.
  void sendUnifiedSession(bool rate_limited);

  HTTPClient& mediaHTTP() { return media_http_; }
  HTTPClient& websocketHTTP() { return websocket_http_; }
  HTTPClient& preLoginHTTP() { return pre_login_http_; }

  // ---- Requests ----
  // The answer node; an error answer gives an IQError that holds the node.
  Result<binary::Node> sendIQ(const Context& ctx, InfoQuery query);
  struct AsyncIQ {
    ResponseWaiter waiter;
    Bytes data;
    std::string id;
  };
  Result<AsyncIQ> sendIQAsync(const Context& ctx, InfoQuery& query);
  // The encoded frame of the node.
  Result<Bytes> sendNode(const Context& ctx, const binary::Node& node);
  std::string generateRequestID();
  // Resends a request interrupted by a disconnect, once, after a reconnect.
  Result<binary::Node> retryFrame(const Context& ctx, std::string_view action, const std::string& id,
                                  const binary::Node& marker, ByteView data, std::chrono::nanoseconds timeout);
  // Acknowledgement of an incoming node (code 0: no error attribute).
  void sendAck(const Context& ctx, const binary::Node& node, int code);
  // Sends the ack now (asynchronous mode) or returns a finisher that sends it
  // unless handling failed (synchronous mode).
  std::function<void(bool failed)> maybeDeferredAck(const Context& ctx, const binary::Node& node);
  // The raw JSON "data"; GraphQL errors fail with a MexDataError that still holds it.
  Result<std::string> sendMexIQ(const Context& ctx, std::string_view query_id, const std::string& variables_json);

  // ---- Incoming nodes ----
  // Called by the frame consumer. A full queue makes it wait (ctx permitting),
  // which stops the reading of further frames until the handler catches up.
  void handleFrame(const Context& ctx, ByteView frame, const NodeQueue& queue);

  const std::string& uniqueID() const { return unique_id_; }
  // Pairing learns the server time from pair-success, before any login.
  void SetServerTimeOffset(std::chrono::seconds offset) { server_time_offset_ = offset.count(); }
  // Clears forceAutoReconnect and sets expectedDisconnect, so that the next
  // close (the server's after pairing) is taken as wanted and not reconnected.
  void ExpectDisconnect();
  ClockPtr clock() const { return Transport.clock ? Transport.clock : RealClock(); }
  const LoggerPtr& recvLog() const { return recv_log_; }
  const LoggerPtr& sendLog() const { return send_log_; }
  ResponseWaiters& responseWaiters() { return waiters_; }
  // The client's own tasks; they end before the client does.
  TaskGroup& tasks() { return tasks_; }
  // Pairing marks the client paired once the device has its JID.
  void setPaired(bool paired) { paired_ = paired; }
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  Client(std::shared_ptr<store::Device> device, LoggerPtr log);
  void installNodeHandlers();

  // One connection's node handler task and what it shares with the consumer.
  struct HandlerLoop {
    NodeQueue queue;
    Event done;                        // the loop has ended
    std::atomic<bool> discard{false};  // a local disconnect: only final nodes are still handled
    std::atomic<bool> warned_full{false};
    std::mutex mu;  // what the watchdog reads
    std::shared_ptr<const binary::Node> current;
    std::chrono::steady_clock::time_point started;
    std::thread::id thread;
  };
  // A connection attempt between its start and the publishing of its socket.
  struct DialAttempt {
    std::function<void()> cancel;
    bool cancelled = false;  // under socket_lock_
    bool published = false;  // under socket_lock_
    // The socket closed before it was published: the publisher runs the
    // disconnect handling itself.
    bool early_disconnect = false;
    bool early_remote = false;
  };
  // What a connect must not override: a disconnect wanted since a point.
  struct ConnectGuard {
    bool stop_if_expected = false;
    std::optional<uint64_t> generation;  // Disconnect() calls counted so far
  };
  // A socket and handler loop taken from the client, to be stopped unlocked.
  struct Detached {
    std::shared_ptr<socket::NoiseSocket> socket;
    std::shared_ptr<HandlerLoop> loop;
  };

  Status connectOnce(const Context& ctx, ConnectGuard guard);
  Detached detachLocked();
  // Stops the socket, lets the handler loop drain its final nodes and waits
  // for it (bounded) unless called from that loop.
  void finishDetached(Detached d, bool discard);
  void onDisconnect(socket::NoiseSocket& ns, bool remote, const std::shared_ptr<DialAttempt>& attempt);
  void judgeDisconnect(socket::NoiseSocket& ns, bool remote);
  void startAutoReconnect();
  void autoReconnect(const Context& ctx);
  void keepAliveLoop(const Context& client_ctx, const Context& socket_ctx);
  // True when the ping was answered; nothing when the socket context ended.
  std::optional<bool> sendKeepAlive(const Context& ctx);
  void handlerQueueLoop(const std::shared_ptr<HandlerLoop>& loop);
  void handlerWatchdog(const std::shared_ptr<HandlerLoop>& loop);
  void runNodeHandler(const binary::Node& node);
  void emitInTask(std::string name, events::Event event);
  void reconnectAfter515(const Context& ctx, uint64_t generation);

  void markFinalDisconnect(const binary::Node& node);
  void handleStreamError(const Context& ctx, const binary::Node& node);
  void handleConnectFailure(const Context& ctx, const binary::Node& node);
  void handleConnectSuccess(const Context& ctx, const binary::Node& node);
  void postConnect(const Context& ctx);
  void handleIB(const Context& ctx, const binary::Node& node);
  void handleIQ(const Context& ctx, const binary::Node& node);
  void handleNotification(const Context& ctx, const binary::Node& node);
  void handleCallEvent(const Context& ctx, const binary::Node& node);
  void handleAckedNode(const Context& ctx, const binary::Node& node);
  void handlePresence(const Context& ctx, const binary::Node& node);
  void handleChatState(const Context& ctx, const binary::Node& node);
  // Chat, sender and alternate addresses of a message, receipt or chat-state stanza.
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant);
  // The privacy token to send to a contact; empty when none is usable.
  Result<Bytes> ensureTCToken(const Context& ctx, const types::JID& jid);
  types::JID resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid);
  void deleteDevice(const Context& ctx, std::string_view failure_format, int code);

  Result<int64_t> getServerPreKeyCount(const Context& ctx);
  bool isQueryIDConversionNeeded(std::string_view query_id) const;

  LoggerPtr recv_log_;
  LoggerPtr send_log_;

  mutable std::shared_mutex socket_lock_;
  std::shared_ptr<socket::NoiseSocket> socket_;      // under socket_lock_
  std::shared_ptr<Event> socket_wait_;               // under socket_lock_
  std::shared_ptr<HandlerLoop> handler_loop_;        // under socket_lock_
  std::vector<std::shared_ptr<DialAttempt>> dials_;  // under socket_lock_
  uint64_t disconnect_generation_ = 0;               // under socket_lock_
  std::atomic<bool> is_logged_in_{false};
  std::atomic<bool> paired_{false};
  ExpectedDisconnect expected_disconnect_;
  std::atomic<bool> force_auto_reconnect_{false};
  std::atomic<bool> reconnect_after_515_{false};

  mutable std::mutex state_mu_;
  std::chrono::system_clock::time_point last_successful_connect_{};
  std::mutex unified_session_mu_;
  Clock::time_point last_unified_session_send_{};

  std::string unique_id_;
  std::atomic<uint64_t> id_counter_{0};
  mutable std::mutex keepalive_id_mu_;
  std::string last_keepalive_id_;
  std::atomic<int64_t> server_time_offset_{0};
  std::mutex rng_mu_;
  std::mt19937_64 rng_;

  HTTPClient media_http_;
  HTTPClient websocket_http_;
  HTTPClient pre_login_http_;

  ResponseWaiters waiters_;
  EventRegistryT<events::Event> event_handlers_;

  std::shared_mutex node_handlers_mu_;
  std::map<std::string, NodeHandler, std::less<>> node_handlers_;
  struct NotificationEntry {
    NotificationHandler handler;
    bool in_task = false;
  };
  std::map<std::string, NotificationEntry, std::less<>> notification_handlers_;

  std::function<void(const binary::Node&)> decoded_node_hook_;
  std::atomic<bool> queue_full_warned_{false};  // once per spell of a full handler queue

  bool lastKeepAliveIs(std::string_view id) const;
  void setLastKeepAliveID(std::string id);
  bool shouldLogNode(const binary::Node& node) const;

  // Socket callbacks hold it shared while they run; the destructor takes it
  // exclusively, so no callback touches a destroyed client.
  struct Liveness {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();

  // Their workers are tasks of tasks_, which stops them first.
  WorkQueue event_queue_{"event queue", kEventQueueSize, tasks_, Log};
  WorkQueue background_queue_{"background queue", kBackgroundQueueSize, tasks_, Log};

  TaskGroup tasks_;  // last: stopped before the rest goes
};

// The text form of a client version: "2.3000.1054751086".
std::string ClientVersionText();

}  // namespace kestrel::core
