// Attachment downloads as the host sees them: started on the account's media lane, their progress and completion
// brought back to the main loop. A download whose account closed, or whose transfer was cancelled, completes
// silently.
#ifndef KESTREL_HOST_ATTACHMENT_DOWNLOAD_H
#define KESTREL_HOST_ATTACHMENT_DOWNLOAD_H

#include <purple.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "session/lark_message.h"

namespace kestrel::host {

struct AttachmentDownload {
  PurpleAccount* account = nullptr;
  uint64_t handle = 0;
  std::string path;
  // On the main loop, at most once per dispatch: the plaintext bytes verified so far.
  std::function<void(uint64_t bytes)> on_progress;
  // On the main loop, exactly once; error is null on success. Not called when the account closed first
  // (on_dropped is, so that what the download held goes).
  std::function<void(const char* error)> on_done;
  std::function<void()> on_dropped;
  bool closed = false;
};

// Starts the download. True: the download owns itself until its completion has run. False: the error text is in
// *error (allocated), no callback runs and the download stays the caller's.
bool StartAttachmentDownload(AttachmentDownload* download, char** error);

// Downloads of the account complete silently from now on.
void CloseAttachmentDownloads(PurpleAccount* account);

}  // namespace kestrel::host

#endif
