#include "host/attachment_download.h"

#include <atomic>
#include <set>

#include "host/callback_guard.h"
#include "session/lark_session.h"

namespace kestrel::host {
namespace {

// What the lane thread shares with the main loop for one download.
struct Lane {
  AttachmentDownload* download = nullptr;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> progress_queued{false};
};

std::set<AttachmentDownload*>& Live() {
  static auto* live = new std::set<AttachmentDownload*>();  // main loop only
  return *live;
}

gboolean ProgressIdle(gpointer data) noexcept {
  auto* lane = static_cast<Lane*>(data);
  lane->progress_queued = false;
  AttachmentDownload* d = lane->download;
  if (!d->closed && d->on_progress) GuardedVoid("attachment progress", [&] { d->on_progress(lane->bytes.load()); });
  return G_SOURCE_REMOVE;
}

struct Done {
  Lane* lane;
  char* error;
};

gboolean DoneIdle(gpointer data) noexcept {
  auto* done = static_cast<Done*>(data);
  AttachmentDownload* d = done->lane->download;
  Live().erase(d);
  GuardedVoid("attachment download", [&] {
    if (d->closed) {
      if (d->on_dropped) d->on_dropped();
    } else if (d->on_done) {
      d->on_done(done->error);
    }
  });
  g_free(done->error);
  delete d;
  delete done->lane;
  delete done;
  return G_SOURCE_REMOVE;
}

// Lane thread.
void OnProgress(void* user_data, uint64_t bytes) {
  auto* lane = static_cast<Lane*>(user_data);
  lane->bytes = bytes;
  if (!lane->progress_queued.exchange(true)) g_idle_add(ProgressIdle, lane);
}

// Lane thread; the last call for this download. Idle sources of one priority run in the order they were added, so
// every progress dispatch runs before this one.
void OnDone(void* user_data, char* error) { g_idle_add(DoneIdle, new Done{static_cast<Lane*>(user_data), error}); }

}  // namespace

bool StartAttachmentDownload(AttachmentDownload* download, char** error) {
  auto* lane = new Lane();
  lane->download = download;
  *error = lark_session_download_attachment(download->account, download->path.c_str(), download->handle, OnProgress,
                                            OnDone, lane);
  if (*error != nullptr) {
    delete lane;
    return false;
  }
  Live().insert(download);
  return true;
}

void CloseAttachmentDownloads(PurpleAccount* account) {
  for (AttachmentDownload* d : Live()) {
    if (d->account == account) d->closed = true;
  }
}

}  // namespace kestrel::host
