// The download handles of received attachments: each one keeps what its download needs until the host releases it.
// Session threads add handles, the main loop looks them up and releases them; the table is bounded and an account's
// handles go when the account closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/media/downloadable.h"
#include "session/lark_message.h"

namespace kestrel::session {

// Handles waiting for the host at once, over all accounts. An attachment past it cannot be downloaded; its caption
// still shows, with a line that says so.
inline constexpr size_t kMaxDownloadHandles = 4096;

struct DownloadHandle {
  PurpleAccount* account = nullptr;
  std::shared_ptr<const media::Downloadable> media;
};

class DownloadHandles {
 public:
  static DownloadHandles& Get();

  // A new handle (never 0, never one used before); nothing when the table is full.
  std::optional<uint64_t> Add(PurpleAccount* account, media::Downloadable media);
  std::optional<DownloadHandle> Find(uint64_t handle) const;
  // Unknown and already released handles do nothing (false).
  bool Release(uint64_t handle);
  // Releases every handle of the account; the number released.
  size_t ReleaseAccount(PurpleAccount* account);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, DownloadHandle> handles_;
  uint64_t last_ = 0;
};

}  // namespace kestrel::session
