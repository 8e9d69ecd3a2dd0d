// Keeping one-time prekeys on the server, fetching other devices' bundles,
// the "encrypt" notifications, and the identity housekeeping around them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "protocol/core/pairing/client_host.h"
#include "protocol/e2e/prekey_bundle.h"

namespace kestrel::e2e {

inline constexpr int kMinPreKeyCount = 5;
inline constexpr uint32_t kWantedPreKeyCount = 50;
inline constexpr uint32_t kInitialPreKeyCount = 812;
inline constexpr std::chrono::minutes kPreKeyUploadGuard{10};

// A fetch result for one device: a bundle or an error, never both.
struct preKeyResp {
  std::optional<PreKeyBundle> bundle;
  std::optional<Error> err;
};

class PreKeys {
 public:
  explicit PreKeys(pairing::ClientHost& host) : host_(host) {}

  Result<int64_t> getServerPreKeyCount(const Context& ctx);
  void uploadPreKeys(const Context& ctx, bool initial_upload);
  Result<std::map<types::JID, preKeyResp>> fetchPreKeys(const Context& ctx, const std::vector<types::JID>& users);
  std::map<types::JID, PreKeyBundle> fetchPreKeysNoError(const Context& ctx, const std::vector<types::JID>& users);
  void handleEncryptNotification(const Context& ctx, const binary::Node& node);
  Status clearUntrustedIdentity(const Context& ctx, const types::JID& device);
  void migrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid);

  // Raised after every successful upload.
  Event PreKeysUploaded;

  // Where clearUntrustedIdentity posts its IdentityChange: a bounded worker,
  // since remote messages can trigger it (unset: a task of the client's).
  using EventPoster = std::function<void(std::function<void(const Context&)>)>;
  void SetEventPoster(EventPoster poster) {
    std::lock_guard<std::mutex> g(poster_mu_);
    poster_ = std::move(poster);
  }

 private:
  pairing::ClientHost& host_;
  std::mutex upload_mu_;
  Clock::time_point last_upload_{};  // under upload_mu_; zero until the first upload
  std::mutex poster_mu_;
  EventPoster poster_;  // under poster_mu_
};

}  // namespace kestrel::e2e
