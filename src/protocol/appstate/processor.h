// Verifies and decrypts app-state snapshots and patches, keeps the LTHash and
// the MAC bookkeeping in the store, and returns the decoded mutations.
// Callers serialize processing per collection; only the key cache is shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/appstate/keys.h"
#include "protocol/appstate/mutation.h"
#include "protocol/core/binary/node.h"
#include "store/device.h"

namespace kestrel::appstate {

// Fetches an external blob and returns its plaintext.
using BlobDownloader = std::function<Result<Bytes>(const Context&, const WASyncd::ExternalBlobReference&)>;

// Parses a collection node of a sync response. A null downloader leaves
// snapshots out and external mutations undownloaded.
Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& collection, const BlobDownloader& download);

// The recovery snapshot in a peer-data answer's collectionSnapshot bytes.
Result<WASyncd::SyncdSnapshotRecovery> ParseRecovery(ByteView collection_snapshot, bool is_compressed);

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> device, LoggerPtr log) : device_(std::move(device)), log_(std::move(log)) {}

  // On failure the mutations decoded so far and the state after the last
  // stored patch are returned along with the error.
  struct DecodeResult {
    std::vector<Mutation> Mutations;
    HashState State;
    std::optional<Error> Err;
  };
  DecodeResult DecodePatches(const Context& ctx, const PatchList& list, HashState initial, bool validate_macs);
  Result<std::vector<Bytes>> GetMissingKeyIDs(const Context& ctx, const PatchList& list);
  Result<std::vector<Mutation>> ProcessRecovery(const Context& ctx, const WASyncd::SyncdSnapshotRecovery& recovery);

  Result<ExpandedAppStateKeys> GetAppStateKey(const Context& ctx, ByteView key_id);

 private:
  struct Bookkeeping {
    std::vector<Bytes> removed;
    // By index MAC: a later SET of an index replaces an earlier one, a REMOVE drops it.
    std::map<Bytes, Bytes> added;
  };
  using PreviousLookup = std::function<Result<Bytes>(ByteView index_mac, size_t position)>;

  Status decodeSnapshot(const Context& ctx, const std::string& name, const WASyncd::SyncdSnapshot& snapshot,
                        HashState& state, bool validate, std::vector<Mutation>& out);
  Status decodePatch(const Context& ctx, const std::string& name, const WASyncd::SyncdPatch& patch, HashState& state,
                     bool validate, std::vector<Mutation>& out);
  Status validatePatch(const Context& ctx, const std::string& name, const WASyncd::SyncdPatch& patch,
                       const HashState& previous, HashState& state, bool validate, std::vector<Error>& warnings);
  Status decodeMutations(const Context& ctx, const std::vector<const WASyncd::SyncdMutation*>& mutations,
                         uint64_t version, bool validate, Bookkeeping& book, std::vector<Mutation>& out);
  Status decodeMutation(const Context& ctx, size_t n, const WASyncd::SyncdMutation& mutation, uint64_t version,
                        bool validate, Bookkeeping& book, std::vector<Mutation>& out);
  Status storeMACs(const Context& ctx, const std::string& name, const HashState& state, const Bookkeeping& book);

  std::shared_ptr<store::Device> device_;
  LoggerPtr log_;
  std::mutex keys_mu_;
  std::map<std::string, ExpandedAppStateKeys> key_cache_;  // by unpadded base64 of the key id
};

// Adds the SET value MACs and subtracts each mutation's previous value MAC.
// Returns the warnings (a REMOVE without a previous SET).
Result<std::vector<Error>> UpdateHash(
    HashState& state, const std::vector<const WASyncd::SyncdMutation*>& mutations,
    const std::function<Result<Bytes>(ByteView index_mac, size_t position)>& previous);

}  // namespace kestrel::appstate
