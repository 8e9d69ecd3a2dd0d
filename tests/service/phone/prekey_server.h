// The service's side of prekeys: it answers the count with a scripted value,
// checks every upload, and serves the uploaded bundles, handing out each
// one-time prekey once.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {

struct ServedPreKey {
  uint32_t id = 0;
  Key32 pub{};
};

// What the service holds for one device.
struct StoredBundle {
  uint32_t registration_id = 0;
  Key32 identity{};
  std::deque<ServedPreKey> one_time;
  uint32_t max_id = 0;  // highest one-time prekey id ever uploaded
  ServedPreKey signed_prekey;
  Bytes signature;
  size_t uploads = 0;
};

class PreKeyServer : public std::enable_shared_from_this<PreKeyServer> {
 public:
  explicit PreKeyServer(int64_t count) : count_(count) {}

  // The value the next count queries get.
  void SetCount(int64_t count);
  // From now on count queries get the number of one-time prekeys the server
  // still holds for the logged-in device, as the real service answers.
  void CountStoredKeys();
  // Answers the count, upload and fetch requests on the router; the uploader
  // is the device of the router's current login.
  void Install(NodeRouter& router);

  // Checks an upload's content (registration, type 5, identity, rising ids
  // never used before, a valid signed prekey signature, a batch of 50 or
  // 812) and stores it for the device.
  Status Upload(const types::JID& device, const binary::Node& iq);
  // The "list" of bundles for a fetch request; each served bundle uses up
  // one one-time prekey.
  Result<binary::Node> Fetch(const binary::Node& iq);

  // Serves this bundle for the device from now on (a simulated contact's),
  // as if the device had uploaded it.
  void Serve(const types::JID& device, StoredBundle bundle);

  std::optional<StoredBundle> Bundle(const types::JID& device) const;
  // The bundle as one fetch hands it out: its first one-time prekey only,
  // which is used up (a simulated contact opening a session with the device).
  std::optional<StoredBundle> TakeBundle(const types::JID& device);
  // Every rejected upload, in words.
  std::vector<std::string> Problems() const;

 private:
  mutable std::mutex mu_;
  int64_t count_;
  bool count_stored_ = false;
  std::map<types::JID, StoredBundle> bundles_;
  std::vector<std::string> problems_;
};

}  // namespace kestrel::sim
