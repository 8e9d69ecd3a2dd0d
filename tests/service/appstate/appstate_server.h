// The app-state side of the simulated service: five collections, each a
// sequence of patches the test appends, encoded with the service's own
// encoder. It answers "w:sync:app:state" queries with snapshots (as external
// blobs on the simulated media server) and pages of patches, pushes
// "server_sync" notifications, builds recovery snapshots and the phone's key
// share, and injects faults.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/appstate/syncd_codec.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/node_router.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncd/WASyncd.pb.h"

namespace kestrel::sim {

struct SimSyncMutation {
  bool remove = false;
  std::vector<std::string> index;
  WASyncd::SyncActionValue value;
  int32_t version = 2;
};

struct SimPatchOptions {
  bool external = false;  // mutations in an external blob on the media server
  std::string key = "";   // the key's name; empty: the default key
};

enum class SyncFault {
  kNone,
  kWrongPatchMAC,     // the next patch served has a flipped patch MAC
  kWrongSnapshotMAC,  // the next snapshot's MAC is over a wrong LTHash
  kTruncatedBlob,     // the next external blob is stored cut short
  kAlteredContent,    // the next patch's first mutation has one ciphertext bit flipped
};

class AppStateServer {
 public:
  AppStateServer(NodeRouter& router, MediaServer& media);

  // Makes a key (32 bytes of data) under a name; the first one is the default.
  Bytes AddKey(const std::string& name);
  // The phone's share of the named keys (all when empty).
  WAWebProtobufsE2E::AppStateSyncKeyShare KeyShare(const std::vector<std::string>& names = {}) const;

  // Appends one patch; returns its version.
  uint64_t AddPatch(const std::string& collection, const std::vector<SimSyncMutation>& mutations,
                    SimPatchOptions options = {});
  uint64_t Version(const std::string& collection) const;

  void SetFault(SyncFault fault);
  // The next query of this collection gets a 429 with this backoff.
  void RateLimitNext(const std::string& collection, int backoff_seconds);
  // Patches per answer; more set has_more_patches.
  void SetPageSize(size_t n);

  // A recovery snapshot of the collection's live records, as the phone sends it.
  Bytes RecoverySnapshot(const std::string& collection, bool compressed, size_t lthash_size = 128) const;

  Status PushServerSync(const std::vector<std::string>& collections);

  int Queries() const;
  std::vector<std::string> Violations() const;

 private:
  struct Live {
    std::string index_json;
    WASyncd::SyncdRecord record;
    Bytes value_mac;
    WASyncd::SyncActionData data;
    std::string key;
  };
  struct Collection {
    uint64_t version = 0;
    SimLTHash hash;
    std::vector<WASyncd::SyncdPatch> patches;  // patches[i] has version i + 1
    std::map<Bytes, Live> live;                // by index MAC
  };

  std::optional<binary::Node> Answer(const binary::Node& iq);
  binary::Node CollectionNode(const std::string& name, bool snapshot, uint64_t from);
  std::string External(const std::string& serialized, WASyncd::ExternalBlobReference& ref);
  void Violation(std::string text);
  const SyncdKeys& KeysOf(const std::string& name) const;

  NodeRouter& router_;
  MediaServer& media_;
  mutable std::mutex mu_;
  std::map<std::string, Collection> collections_;
  std::map<std::string, std::pair<Bytes, Bytes>> keys_;  // name -> (id, data)
  std::map<std::string, SyncdKeys> expanded_;
  std::string default_key_;
  SyncFault fault_ = SyncFault::kNone;
  std::map<std::string, int> rate_limit_;
  size_t page_size_ = 1000;
  int queries_ = 0;
  int next_id_ = 0;
  uint32_t iv_counter_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace kestrel::sim
