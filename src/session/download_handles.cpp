#include "session/download_handles.h"

#include <iterator>

namespace kestrel::session {

DownloadHandles& DownloadHandles::Get() {
  static auto* table = new DownloadHandles();  // outlives static destruction: session threads may still add at exit
  return *table;
}

std::optional<uint64_t> DownloadHandles::Add(PurpleAccount* account, media::Downloadable media) {
  std::lock_guard lock(mu_);
  if (handles_.size() >= kMaxDownloadHandles) return std::nullopt;
  const uint64_t handle = ++last_;
  handles_.emplace(handle, DownloadHandle{account, std::make_shared<const media::Downloadable>(std::move(media))});
  return handle;
}

std::optional<DownloadHandle> DownloadHandles::Find(uint64_t handle) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

bool DownloadHandles::Release(uint64_t handle) {
  std::lock_guard lock(mu_);
  return handles_.erase(handle) > 0;
}

size_t DownloadHandles::ReleaseAccount(PurpleAccount* account) {
  std::lock_guard lock(mu_);
  return std::erase_if(handles_, [account](const auto& entry) { return entry.second.account == account; });
}

size_t DownloadHandles::Size() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

}  // namespace kestrel::session
