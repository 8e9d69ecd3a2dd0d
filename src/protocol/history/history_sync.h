// History sync of one client: the queue of notifications the own phone
// sends, the one consumer task that downloads and stores each blob, the
// store writes a blob and a LID migration message call for, and the phone's
// answers to placeholder resend requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/message_info.h"
#include "protocol/media/media.h"
#include "protocol/social/users_adapter.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace kestrel::history {

using Notification = WAWebProtobufsE2E::HistorySyncNotification;
using Blob = WAWebProtobufsHistorySync::HistorySync;
using PeerDataResult = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult;

inline constexpr size_t kNotificationQueueSize = 32;
inline constexpr std::chrono::seconds kConsumerIdleTimeout{60};
// Most bytes a history blob may inflate to: a full history of many years
// stays well below this, and a blob that claims more is refused rather than
// allowed to exhaust memory.
inline constexpr size_t kMaxInflatedHistorySize = 256u << 20;
inline constexpr int32_t kSyncTypePushName = 4;

// Stand-in: the field numbers of the history blob and of the LID migration
// payload are our own until checked against a real phone's data. Protobuf
// decodes a misnumbered record into the wrong fields instead of failing, so
// until then these records never fill what steers sending: the LID map,
// privacy tokens, the NCT salt, the companion meta nonce and the migration
// timestamp. Push names, message secrets and what is shown still come from
// them. Confirming the numbers is this one line.
inline constexpr bool kHistoryFieldNumbersConfirmed = false;
// Why those fields were left out, in the log line that names them.
inline constexpr std::string_view kUnconfirmedFieldsReason =
    "the record's field numbers are unconfirmed, and what sending relies on is not taken from a record that may "
    "decode into the wrong fields";

extern const Error kErrHistoryTooLarge;  // "history sync blob inflates beyond the limit"

// A compressed blob inflated (at most max_inflated bytes) and decoded.
Result<std::shared_ptr<const Blob>> DecodeHistoryBlob(ByteView compressed, size_t max_inflated);

class HistorySyncModule : public std::enable_shared_from_this<HistorySyncModule> {
 public:
  // users may be null: push names from history are then not stored.
  HistorySyncModule(core::Client& client, std::shared_ptr<media::Media> media,
                    std::shared_ptr<social::UsersModule> users);
  HistorySyncModule(const HistorySyncModule&) = delete;
  HistorySyncModule& operator=(const HistorySyncModule&) = delete;

  // The idle wait of the consumer runs on this clock (the client's by default).
  void SetClock(ClockPtr clock) { clock_ = std::move(clock); }
  // Lowered by tests that check the bound without a huge blob.
  std::atomic<size_t> MaxInflatedSize{kMaxInflatedHistorySize};
  // Raised by tests of the store writes that wait for confirmed numbers.
  std::atomic<bool> StoreSendingFields{kHistoryFieldNumbersConfirmed};

  // Queues a notification (waiting while the queue is full, as long as ctx
  // lets it) and starts the consumer task when none runs.
  Status QueueNotification(const Context& ctx, const Notification& notification);

  // The decoded blob of a notification: its inline payload or the media
  // download, inflated and decoded. The store writes run inline with
  // synchronous_storage, else on a task of their own.
  Result<std::shared_ptr<const Blob>> DownloadHistorySync(const Context& ctx, const Notification& notification,
                                                          bool synchronous_storage);

  // The phone's answer to placeholder resend requests: one Message event per
  // result. False when a handler failed.
  bool handlePlaceholderResendResponse(const Context& ctx, const std::string& stanza_id,
                                       const std::vector<PeerDataResult>& results);

  void storeLIDSyncMessage(const Context& ctx, const std::string& encoded_payload);
  void storeHistoricalMessageSecrets(const Context& ctx, const Blob& blob);
  void storeHistoricalPNLIDMappings(const Context& ctx, const Blob& blob);
  void storeGlobalSettings(const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const Context& ctx, const std::string& nonce);

  const LoggerPtr& Log() const { return log_; }
  bool ConsumerRunning() const { return running_.load(); }
  size_t Queued() const { return queue_.Size(); }

  // Test latches. Each runs on the consumer task: before it waits idle, and
  // after the loop ended but before the running flag is cleared.
  std::function<void()> TestHookBeforeIdleWait;
  std::function<void()> TestHookLoopEnding;

 private:
  void startConsumerIfIdle();
  void consumerTask(const Context& ctx);
  void handleHistorySyncNotificationLoop(const Context& ctx);
  void processNotification(const Context& ctx, const Notification& notification);
  // Waits for a notification or the idle timeout; false on the timeout or when ctx ended.
  bool waitForWork(const Context& ctx);
  void storeBlob(const Context& ctx, const Blob& blob);
  // With the numbers unconfirmed: says once what of this blob was left out.
  void logSkippedSendingFields(const Blob& blob);
  void saveLIDMigrationTimestamp(const Context& ctx, int64_t timestamp);

  core::Client& client_;
  core::ModuleAccess access_;
  std::shared_ptr<media::Media> media_;
  std::shared_ptr<social::UsersModule> users_;
  LoggerPtr log_;
  ClockPtr clock_;

  Channel<Notification> queue_{kNotificationQueueSize};
  std::atomic<bool> running_{false};  // historySyncHandlerStarted
  std::mutex wake_mu_;
  std::function<void()> wake_;  // under wake_mu_: ends the consumer's idle wait
};

// Creates the module; the hooks the receiver calls keep it alive.
std::shared_ptr<HistorySyncModule> InstallHistorySync(core::Client& client, std::shared_ptr<media::Media> media,
                                                      std::shared_ptr<social::UsersModule> users);

}  // namespace kestrel::history
