// One connected host account: its device store, protocol client, message cache and the tasks that work for it.
// Login creates it and enters it in the registry; close takes it out again once no task uses it any more.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/appstate/app_state_sync.h"
#include "protocol/core/client.h"
#include "protocol/core/pairing/pairing.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/e2e/prekeys.h"
#include "protocol/groups/groups.h"
#include "protocol/media/client_adapter.h"
#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"
#include "session/group_queries.h"
#include "session/lark_message.h"
#include "session/media_lane.h"
#include "session/message_cache.h"
#include "session/outgoing.h"
#include "session/upload_lane.h"
#include "store/container.h"

namespace kestrel::receive {
class Receiver;
}

namespace kestrel::session {

inline constexpr size_t kPictureRequestQueueSize = 1000;
// Requests of the host waiting for the handler's worker; one that finds the queue full is dropped and logged.
inline constexpr size_t kHostRequestQueueSize = 256;
// Chats waiting for the read-receipt worker; one more is dropped and logged, its ids stay for the next trigger.
inline constexpr size_t kReadReceiptQueueSize = 256;
// A host request whose context ends only at close: the work bounds its own waits.
inline constexpr std::chrono::nanoseconds kUntilClose{0};

struct ProfilePictureRequest {
  types::JID who;
  std::string picture_date;
  std::string picture_id;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(PurpleAccount* account, std::string username, std::string user_dir, LoggerPtr log);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  PurpleAccount* const account;
  const std::string username;
  const std::string user_dir;
  const LoggerPtr log;  // topic "Handler"

  std::shared_ptr<store::Container> container;
  std::unique_ptr<core::Client> client;
  std::shared_ptr<pairing::Pairing> pairing;
  std::shared_ptr<e2e::PreKeys> prekeys;
  // Users, device lists, tokens and message secrets; media transfer.
  std::shared_ptr<social::UsersModule> users;
  std::shared_ptr<media::Media> media;
  // Group queries, notifications and the participant cache.
  std::shared_ptr<groups::Groups> groups;
  // Message sending with the fan-out to every device.
  std::shared_ptr<send::Sender> sender;
  // Incoming messages; told when the host has shown one (the client's handlers own it).
  std::weak_ptr<receive::Receiver> receiver;
  // App-state sync: the contact list, chat settings and the own push name.
  std::shared_ptr<appstate::AppStateSync> appstate;

  // chat -> sender -> message ids waiting for a read receipt (bounds and worker in mark_read.h).
  std::mutex deferredReceiptsMu;
  std::map<types::JID, std::map<types::JID, std::vector<std::string>>> deferredReceipts;
  // Chats whose receipts are queued for the receipt worker, each at most once (under deferredReceiptsMu).
  std::set<types::JID> receiptsDue;
  Channel<types::JID> receiptChats{kReadReceiptQueueSize};
  std::atomic<bool> receiptWorkerRunning{false};
  // At most one initial app-state sync per handler runs (event_handler.cpp); once it ended without the own push
  // name, the connection completed all the same.
  std::atomic<bool> initialSyncRunning{false};
  std::atomic<bool> connectedWithoutPushName{false};
  MessageCache cachedMessages;
  // Filled by the send module at login, before the client connects; read by sends from any thread afterwards.
  Outgoing outgoing;
  Channel<ProfilePictureRequest> pictureRequests{kPictureRequestQueueSize};
  Channel<GroupParticipantRetry> participantRetries{kParticipantRetryQueueSize};
  // Files being sent, one after another, off the worker that carries typed messages.
  UploadLane uploadLane;
  // Downloads of attachments, off the main loop and apart from the host requests' worker.
  MediaLane mediaLane;

  // The cache file beside the host's user files.
  std::filesystem::path cache_path() const;
  bool closing() const { return closing_.load(); }

  using Work = std::function<void(const std::shared_ptr<Handler>&, const Context&)>;

  // Starts a task that holds the handler until it returns; refused once closing.
  bool Go(std::string name, Work fn);

  // Queues work the host asked for on the main loop. One worker runs the queue in the order of the calls, each item
  // with a context that ends after `timeout` (kUntilClose: no limit of its own) or at close, so that the main loop never waits for the network. False
  // (and logged) when closing or when the queue is full. Work still queued at close does not run: `dropped` tells
  // its requester instead, before close returns.
  using Dropped = std::function<void(Handler&)>;
  bool Enqueue(std::string name, std::chrono::nanoseconds timeout, Work fn, Dropped dropped = {});

  // Ends at close; the base of the contexts that event handlers give their own requests.
  const Context& context() const { return tasks_.context(); }

  // The picture downloader, started on every connect; at most one runs.
  void start_picture_downloader();
  // The worker of participant query retries; any thread, at most one runs.
  void start_participant_retries();

  // Close: no new work, the client disconnected, every task and event handler finished, the cache saved.
  void close();

 private:
  std::atomic<bool> closing_{false};
  struct HostRequest {
    std::string name;
    std::chrono::nanoseconds timeout;
    Work fn;
    Dropped dropped;
  };
  void run_host_requests(const Context& ctx);

  std::atomic<bool> picture_downloader_running_{false};
  std::atomic<bool> participant_retries_running_{false};
  bool host_worker_started_ = false;  // main loop only
  Channel<HostRequest> host_requests_{kHostRequestQueueSize};
  // Last, so that its tasks end before anything they use goes.
  TaskGroup tasks_;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace kestrel::session
