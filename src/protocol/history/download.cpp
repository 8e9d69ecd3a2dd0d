// Fetching, inflating and decoding one history blob, and handing it to the
// store writes.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/history/history_sync.h"
#include "protocol/history/inflate.h"
#include "protocol/media/downloadable.h"

namespace kestrel::history {

namespace {

std::string SyncTypeName(int32_t type) {
  return type == kSyncTypePushName ? std::string("PUSH_NAME") : std::to_string(type);
}

}  // namespace

Result<std::shared_ptr<const Blob>> DecodeHistoryBlob(ByteView compressed, size_t max_inflated) {
  auto inflated = InflateBounded(compressed, max_inflated);
  if (!inflated) return Fail(inflated.error());
  auto blob = std::make_shared<Blob>();
  if (inflated->size() > static_cast<size_t>(INT32_MAX) ||
      !blob->ParseFromArray(inflated->data(), static_cast<int>(inflated->size()))) {
    return Fail(Errorf("failed to unmarshal: %w", Error::New("invalid history sync record")));
  }
  return std::shared_ptr<const Blob>(std::move(blob));
}

Result<std::shared_ptr<const Blob>> HistorySyncModule::DownloadHistorySync(const Context& ctx,
                                                                           const Notification& notification,
                                                                           bool synchronous_storage) {
  Bytes compressed;
  if (notification.has_initialhistbootstrapinlinepayload()) {
    const auto& inline_payload = notification.initialhistbootstrapinlinepayload();
    compressed.assign(inline_payload.begin(), inline_payload.end());
  } else {
    if (!media_) return Fail(Errorf("failed to download: %w", Error::New("media transfer is not available")));
    auto downloaded = media_->Download(ctx, media::FromMessage(notification));
    if (!downloaded) return Fail(Errorf("failed to download: %w", downloaded.error()));
    compressed = std::move(*downloaded);
  }
  auto decoded = DecodeHistoryBlob(compressed, MaxInflatedSize.load());
  if (!decoded) return Fail(decoded.error());
  std::shared_ptr<const Blob> done = std::move(*decoded);
  log_->Infof("Received history sync (type %s, chunk %d, progress %d)", SyncTypeName(done->synctype()),
              done->chunkorder(), done->progress());
  if (synchronous_storage) {
    storeBlob(ctx, *done);
  } else {
    // On the client's bounded worker, which goes on when the caller's own context ends.
    auto self = shared_from_this();
    if (!access_.Background(client_.BackgroundEventCtx,
                            [self, done](const Context& task_ctx) { self->storeBlob(task_ctx, *done); })) {
      log_->Warnf("History sync storage not started: the client is closing");
    }
  }
  return done;
}

void HistorySyncModule::logSkippedSendingFields(const Blob& blob) {
  std::vector<std::string> skipped;
  if (blob.phonenumbertolidmappings_size() > 0) {
    skipped.push_back(Sprintf("phone number/LID pairs (%d)", blob.phonenumbertolidmappings_size()));
  }
  if (blob.synctype() != kSyncTypePushName) {
    int tokens = 0;
    for (const auto& conv : blob.conversations()) tokens += conv.tctoken().empty() ? 0 : 1;
    if (tokens > 0) skipped.push_back(Sprintf("privacy tokens (%d)", tokens));
  }
  if (!blob.nctsalt().empty()) skipped.emplace_back("the NCT salt");
  if (blob.has_companionmetanonce()) skipped.emplace_back("the companion meta nonce");
  if (blob.has_globalsettings()) skipped.emplace_back("the LID migration timestamp");
  if (skipped.empty()) return;
  std::string list;
  for (const auto& item : skipped) list += (list.empty() ? "" : ", ") + item;
  log_->Infof("Not storing %s from history sync: %s", list, kUnconfirmedFieldsReason);
}

void HistorySyncModule::storeBlob(const Context& ctx, const Blob& blob) {
  const bool sending_fields = StoreSendingFields.load();
  if (!sending_fields) logSkippedSendingFields(blob);
  if (sending_fields && !blob.nctsalt().empty()) {
    if (auto st = client_.Store->NCTSalt->PutNCTSalt(ctx, AsBytes(blob.nctsalt())); !st) {
      log_->Errorf("Failed to store NCT salt from history sync: %v", st.error());
    } else {
      log_->Debugf("Stored new NCT salt");
    }
  }
  if (sending_fields && blob.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(ctx, blob);
  if (blob.synctype() == kSyncTypePushName) {
    if (users_) {
      std::vector<social::HistoryPushName> names;
      names.reserve(blob.pushnames_size());
      for (const auto& p : blob.pushnames()) names.push_back({p.id(), p.pushname()});
      users_->push_names.handleHistoricalPushNames(ctx, names);
    }
  } else if (blob.conversations_size() > 0) {
    storeHistoricalMessageSecrets(ctx, blob);
  }
  if (sending_fields && blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (sending_fields && blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

}  // namespace kestrel::history
