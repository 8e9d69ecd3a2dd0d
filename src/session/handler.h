// One connected host account: its device store, protocol client, message cache and the tasks that work for it.
// Login creates it and enters it in the registry; close takes it out again once no task uses it any more.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/core/client.h"
#include "protocol/core/pairing/pairing.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/e2e/prekeys.h"
#include "protocol/core/types/jid.h"
#include "session/lark_message.h"
#include "session/message_cache.h"
#include "store/container.h"

namespace kestrel::session {

inline constexpr size_t kPictureRequestQueueSize = 1000;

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

  // chat -> sender -> message ids waiting for a read receipt.
  std::mutex deferredReceiptsMu;
  std::map<types::JID, std::map<types::JID, std::vector<std::string>>> deferredReceipts;
  MessageCache cachedMessages;
  Channel<ProfilePictureRequest> pictureRequests{kPictureRequestQueueSize};

  // The cache file beside the host's user files.
  std::filesystem::path cache_path() const;
  bool closing() const { return closing_.load(); }

  // Starts a task that holds the handler until it returns; refused once closing.
  bool Go(std::string name, std::function<void(const std::shared_ptr<Handler>&, const Context&)> fn);

  // The picture downloader, started on every connect; at most one runs.
  void start_picture_downloader();

  // Close: no new work, the client disconnected, every task and event handler finished, the cache saved.
  void close();

 private:
  std::atomic<bool> closing_{false};
  std::atomic<bool> picture_downloader_running_{false};
  // Last, so that its tasks end before anything they use goes.
  TaskGroup tasks_;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace kestrel::session
