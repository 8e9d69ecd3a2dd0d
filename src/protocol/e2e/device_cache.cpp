#include "protocol/e2e/device_cache.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"

namespace kestrel::e2e {

std::string participantListHashV2(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  auto digest = crypto::Sha256(ToBytes(joined)).value_or(crypto::Key32{});
  return "2:" + Base64EncodeRaw(ByteView(digest.data(), 6));
}

std::optional<DeviceCacheEntry> DeviceCache::Get(const types::JID& user) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DeviceCache::Put(const types::JID& user, DeviceCacheEntry entry) {
  std::lock_guard<std::mutex> g(mu_);
  entries_[user] = std::move(entry);
  ++versions_[user];
}

void DeviceCache::Drop(const types::JID& user) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.erase(user);
  ++versions_[user];
}

uint64_t DeviceCache::Version(const types::JID& user) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = versions_.find(user);
  return it == versions_.end() ? 0 : it->second;
}

bool DeviceCache::PutIfVersion(const types::JID& user, DeviceCacheEntry entry, uint64_t version) {
  std::lock_guard<std::mutex> g(mu_);
  auto& current = versions_[user];
  if (current != version) return false;
  entries_[user] = std::move(entry);
  ++current;
  return true;
}

}  // namespace kestrel::e2e
