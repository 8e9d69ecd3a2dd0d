// The queue of history-sync notifications and its one consumer task.
#include "protocol/history/history_sync.h"

#include <exception>

#include "protocol/core/stack_trace.h"
#include "protocol/core/types/events/message.h"

namespace kestrel::history {

const Error kErrHistoryTooLarge = Error::New("history sync blob inflates beyond the limit");

HistorySyncModule::HistorySyncModule(core::Client& client, std::shared_ptr<media::Media> media,
                                     std::shared_ptr<social::UsersModule> users)
    : client_(client),
      access_(client),
      media_(std::move(media)),
      users_(std::move(users)),
      log_(client.Log),
      clock_(access_.Clock()) {}

Status HistorySyncModule::QueueNotification(const Context& ctx, const Notification& notification) {
  if (auto st = queue_.Send(ctx, notification); !st) return st;
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    if (wake_) wake_();
  }
  startConsumerIfIdle();
  return Ok();
}

void HistorySyncModule::startConsumerIfIdle() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  auto self = shared_from_this();
  if (!access_.Go("history sync", [self](const Context& ctx) { self->consumerTask(ctx); })) running_ = false;
}

void HistorySyncModule::consumerTask(const Context& ctx) {
  try {
    handleHistorySyncNotificationLoop(ctx);
  } catch (const std::exception& e) {
    log_->Errorf("History sync handler panicked: %v\n%s", e.what(), core::StackTrace());
  } catch (...) {
    log_->Errorf("History sync handler panicked: %v\n%s", "unknown exception", core::StackTrace());
  }
  if (TestHookLoopEnding) TestHookLoopEnding();
  running_ = false;
  if (queue_.Size() == 0 || ctx.Done()) return;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  log_->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
  auto self = shared_from_this();
  if (!access_.Go("history sync", [self](const Context& next) { self->consumerTask(next); })) running_ = false;
}

void HistorySyncModule::handleHistorySyncNotificationLoop(const Context& ctx) {
  while (waitForWork(ctx)) {
    auto notification = queue_.TryReceive();
    if (notification) processNotification(ctx, *notification);
  }
}

bool HistorySyncModule::waitForWork(const Context& ctx) {
  if (ctx.Done()) return false;
  if (queue_.Size() > 0) return true;
  auto [wait_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    wake_ = cancel;
  }
  // A notification queued from here on cancels the wait.
  bool have = queue_.Size() > 0;
  if (!have) {
    if (TestHookBeforeIdleWait) TestHookBeforeIdleWait();
    (void)clock_->Sleep(wait_ctx, kConsumerIdleTimeout);
    have = queue_.Size() > 0;
  }
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    wake_ = nullptr;
  }
  cancel();
  return have && !ctx.Done();
}

void HistorySyncModule::processNotification(const Context& ctx, const Notification& notification) {
  auto blob = DownloadHistorySync(ctx, notification, false);
  if (!blob) {
    log_->Errorf("Failed to download history sync: %v", blob.error());
    return;
  }
  events::HistorySync evt;
  evt.Data = *blob;
  evt.Notification = std::make_shared<const Notification>(notification);
  client_.dispatchEvent(evt);
  if (auto st = media_->DeleteMedia(ctx, media::kMediaHistory, notification.directpath(), notification.enchandle(),
                                    AsBytes(notification.fileencsha256()));
      !st) {
    log_->Errorf("Failed to delete history sync media from server: %v", st.error());
  }
}

}  // namespace kestrel::history

namespace kestrel::history {

std::shared_ptr<HistorySyncModule> InstallHistorySync(core::Client& client, std::shared_ptr<media::Media> media,
                                                      std::shared_ptr<social::UsersModule> users) {
  return std::make_shared<HistorySyncModule>(client, std::move(media), std::move(users));
}

}  // namespace kestrel::history
