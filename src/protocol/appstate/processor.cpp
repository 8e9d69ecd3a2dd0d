#include "protocol/appstate/processor.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/appstate/errors.h"
#include "protocol/appstate/macs.h"

namespace kestrel::appstate {

using namespace crypto;
namespace {

using WASyncd::SyncdMutation;

// The checked parts of a record: a 32-byte index MAC and a value blob that
// holds at least an IV and a MAC.
struct RecordParts {
  ByteView index_mac;
  ByteView content;  // IV + ciphertext
  ByteView value_mac;
};

Result<RecordParts> SplitRecord(const WASyncd::SyncdRecord& record) {
  const std::string& index = record.index().blob();
  const std::string& value = record.value().blob();
  if (index.size() != kIndexMACSize) return Fail(Errorf("%w (got %d)", kErrBadIndexMAC, index.size()));
  if (value.size() < kIVSize + kValueMACSize) return Fail(Errorf("%w (got %d)", kErrBadValueBlob, value.size()));
  ByteView blob = AsBytes(value);
  return RecordParts{AsBytes(index), blob.first(blob.size() - kValueMACSize), blob.last(kValueMACSize)};
}

Bytes ToBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

Result<std::vector<Error>> UpdateHash(HashState& state, const std::vector<const SyncdMutation*>& mutations,
                                      const std::function<Result<Bytes>(ByteView, size_t)>& previous) {
  std::vector<Bytes> added, removed;
  std::vector<Error> warnings;
  for (size_t i = 0; i < mutations.size(); i++) {
    const SyncdMutation& m = *mutations[i];
    auto parts = SplitRecord(m.record());
    if (!parts) return Fail(Errorf("invalid mutation #%d: %w", i + 1, parts.error()));
    if (m.operation() == SyncdMutation::SET) added.push_back(ToBytes(parts->value_mac));
    auto prev = previous(parts->index_mac, i);
    if (!prev) return Fail(Errorf("failed to get value MAC of previous SET operation: %w", prev.error()));
    if (!prev->empty()) {
      removed.push_back(std::move(*prev));
    } else if (m.operation() == SyncdMutation::REMOVE) {
      warnings.push_back(Errorf("%w for %X", kErrMissingPreviousSetValue, parts->index_mac));
    }
  }
  if (auto st = LTHashSubtractThenAdd(state.Hash, removed, added); !st) return Fail(st.error());
  return warnings;
}

Result<ExpandedAppStateKeys> Processor::GetAppStateKey(const Context& ctx, ByteView key_id) {
  const std::string cache_id = Base64EncodeRaw(key_id);
  {
    std::lock_guard<std::mutex> g(keys_mu_);
    if (auto it = key_cache_.find(cache_id); it != key_cache_.end()) return it->second;
  }
  auto stored = device_->AppStateKeys->GetAppStateSyncKey(ctx, key_id);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(kErrKeyNotFound);
  auto keys = ExpandAppStateKeys((*stored)->Data);
  if (!keys) return Fail(keys.error());
  std::lock_guard<std::mutex> g(keys_mu_);
  key_cache_.emplace(cache_id, *keys);
  return *keys;
}

Status Processor::decodeMutation(const Context& ctx, size_t n, const SyncdMutation& mutation, uint64_t version,
                                 bool validate, Bookkeeping& book, std::vector<Mutation>& out) {
  const auto& record = mutation.record();
  ByteView key_id = AsBytes(record.keyid().id());
  auto keys = GetAppStateKey(ctx, key_id);
  if (!keys) return Fail(Errorf("failed to get key %X to decode mutation: %w", key_id, keys.error()));
  auto parts = SplitRecord(record);
  if (!parts) return Fail(Errorf("failed to decrypt mutation #%d: %w", n, parts.error()));
  const int op = mutation.operation() == SyncdMutation::REMOVE ? 1 : 0;
  if (validate) {
    auto mac = ContentMAC(op, parts->content, key_id, keys->ValueMAC);
    if (!mac) return Fail(mac.error());
    if (!MACEqual(*mac, parts->value_mac)) {
      return Fail(Errorf("failed to verify mutation #%d with key %X: %w", n, key_id, kErrMismatchingContentMAC));
    }
  }
  auto plain = AesCbcDecrypt(keys->ValueEncryption, parts->content.first(kIVSize), parts->content.subspan(kIVSize));
  if (!plain) return Fail(Errorf("failed to decrypt mutation #%d: %w", n, plain.error()));
  WASyncd::SyncActionData data;
  if (!data.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return Fail(Errorf("failed to unmarshal mutation #%d: %w", n, Error::New("invalid SyncActionData")));
  }
  if (validate) {
    auto mac = IndexMAC(AsBytes(data.index()), keys->Index);
    if (!mac) return Fail(mac.error());
    if (!MACEqual(*mac, parts->index_mac)) {
      return Fail(Errorf("failed to verify mutation #%d with key %X: %w", n, key_id, kErrMismatchingIndexMAC));
    }
  }
  auto index = ParseIndexJSON(data.index());
  if (!index) return Fail(Errorf("failed to unmarshal index of mutation #%d: %w", n, index.error()));

  Bytes index_mac = ToBytes(parts->index_mac);
  Bytes value_mac = ToBytes(parts->value_mac);
  if (op == 1) {
    book.removed.push_back(index_mac);
    book.added.erase(index_mac);
  } else {
    // A later SET of the same index in one patch replaces the earlier one:
    // only the last value is live, and the store keeps one row per index and version.
    book.added[index_mac] = value_mac;
  }
  Mutation m;
  m.KeyID = ToBytes(key_id);
  m.Op = op == 1 ? Operation::kRemove : Operation::kSet;
  m.Action = std::make_shared<const WASyncd::SyncActionValue>(data.value());
  m.Version = data.version();
  m.Index = std::move(*index);
  m.IndexMAC = std::move(index_mac);
  m.ValueMAC = std::move(value_mac);
  m.PatchVersion = version;
  out.push_back(std::move(m));
  return Ok();
}

Status Processor::decodeMutations(const Context& ctx, const std::vector<const SyncdMutation*>& mutations,
                                  uint64_t version, bool validate, Bookkeeping& book, std::vector<Mutation>& out) {
  for (size_t i = 0; i < mutations.size(); i++) {
    if (auto st = decodeMutation(ctx, i + 1, *mutations[i], version, validate, book, out); !st) return st;
  }
  return Ok();
}

Status Processor::storeMACs(const Context& ctx, const std::string& name, const HashState& state,
                            const Bookkeeping& book) {
  auto& store = *device_->AppState;
  return store.DoAppStateTxn(ctx, [&](const Context& tx) -> Status {
    // Version 0 (an empty collection's snapshot) is the unsynced state, which the store keeps as no row.
    auto st = state.Version == 0 ? store.DeleteAppStateVersion(tx, name)
                                 : store.PutAppStateVersion(tx, name, state.Version, state.Hash);
    if (!st) return Fail(Errorf("failed to update app state version in the database: %w", st.error()));
    if (auto st = store.DeleteAppStateMutationMACs(tx, name, book.removed); !st) {
      return Fail(Errorf("failed to remove deleted mutation MACs from the database: %w", st.error()));
    }
    std::vector<store::AppStateMutationMAC> added;
    added.reserve(book.added.size());
    for (const auto& [index_mac, value_mac] : book.added) added.push_back({index_mac, value_mac});
    if (auto st = store.PutAppStateMutationMACs(tx, name, state.Version, added); !st) {
      return Fail(Errorf("failed to insert added mutation MACs to the database: %w", st.error()));
    }
    return Ok();
  });
}

Status Processor::decodeSnapshot(const Context& ctx, const std::string& name, const WASyncd::SyncdSnapshot& snapshot,
                                 HashState& state, bool validate, std::vector<Mutation>& out) {
  state.Version = snapshot.version().version();
  std::vector<SyncdMutation> owned(snapshot.records_size());
  std::vector<const SyncdMutation*> mutations;
  mutations.reserve(owned.size());
  for (int i = 0; i < snapshot.records_size(); i++) {
    owned[i].set_operation(SyncdMutation::SET);
    *owned[i].mutable_record() = snapshot.records(i);
    mutations.push_back(&owned[i]);
  }
  auto warnings = UpdateHash(state, mutations, [](ByteView, size_t) -> Result<Bytes> { return Bytes(); });
  if (!warnings) return Fail(Errorf("failed to update state hash: %w", warnings.error()));
  if (validate) {
    if (!warnings->empty()) log_->Warnf("Warnings while updating hash for %s: %+v", name, *warnings);
    ByteView key_id = AsBytes(snapshot.keyid().id());
    auto keys = GetAppStateKey(ctx, key_id);
    if (!keys) {
      return Fail(Errorf("failed to verify snapshot: %w", Errorf("failed to get key %X to verify patch v%d MACs: %w",
                                                                 key_id, state.Version, keys.error())));
    }
    auto mac = SnapshotMAC(state.Hash, state.Version, name, keys->SnapshotMAC);
    if (!mac) return Fail(mac.error());
    if (!MACEqual(*mac, AsBytes(snapshot.mac()))) {
      return Fail(Errorf("failed to verify snapshot: %w", Errorf("failed to verify patch v%d with key %X: %w",
                                                                 state.Version, key_id, kErrMismatchingLTHash)));
    }
  }
  Bookkeeping book;
  if (auto st = decodeMutations(ctx, mutations, state.Version, validate, book, out); !st) {
    return Fail(Errorf("failed to decode snapshot of v%d: %w", state.Version, st.error()));
  }
  return storeMACs(ctx, name, state, book);
}

Status Processor::validatePatch(const Context& ctx, const std::string& name, const WASyncd::SyncdPatch& patch,
                                const HashState& previous, HashState& state, bool validate,
                                std::vector<Error>& warnings) {
  state.Version = patch.version().version();
  std::vector<const SyncdMutation*> mutations;
  for (const auto& m : patch.mutations()) mutations.push_back(&m);
  auto lookup = [&](ByteView index_mac, size_t position) -> Result<Bytes> {
    for (size_t j = position; j-- > 0;) {
      const auto& earlier = *mutations[j];
      if (!MACEqual(AsBytes(earlier.record().index().blob()), index_mac)) continue;
      if (earlier.operation() == SyncdMutation::REMOVE) return Bytes();
      const std::string& blob = earlier.record().value().blob();
      return Bytes(blob.end() - kValueMACSize, blob.end());  // length checked by UpdateHash
    }
    return device_->AppState->GetAppStateMutationMAC(ctx, name, index_mac);
  };
  auto got = UpdateHash(state, mutations, lookup);
  if (!got) return Fail(Errorf("failed to update state hash: %w", got.error()));
  warnings = std::move(*got);
  if (!validate) return Ok();

  ByteView key_id = AsBytes(patch.keyid().id());
  auto keys = GetAppStateKey(ctx, key_id);
  if (!keys)
    return Fail(Errorf("failed to get key %X to verify patch v%d MACs: %w", key_id, state.Version, keys.error()));
  auto snapshot_mac = SnapshotMAC(state.Hash, state.Version, name, keys->SnapshotMAC);
  if (!snapshot_mac) return Fail(snapshot_mac.error());
  bool tolerated = false;
  if (!MACEqual(*snapshot_mac, AsBytes(patch.snapshotmac()))) {
    const bool previous_zero =
        std::all_of(previous.Hash.begin(), previous.Hash.end(), [](uint8_t b) { return b == 0; });
    if (state.Version == previous.Version + 1 && (!previous_zero || state.Version == 1)) {
      tolerated = true;
    } else {
      return Fail(Errorf("failed to verify patch v%d with key %X: %w", state.Version, key_id, kErrMismatchingLTHash));
    }
  }
  std::vector<ByteView> value_macs;
  value_macs.reserve(mutations.size());
  for (const auto* m : mutations) value_macs.push_back(AsBytes(m->record().value().blob()).last(kValueMACSize));
  auto patch_mac = PatchMAC(AsBytes(patch.snapshotmac()), value_macs, state.Version, name, keys->PatchMAC);
  if (!patch_mac) return Fail(patch_mac.error());
  if (!MACEqual(*patch_mac, AsBytes(patch.patchmac()))) {
    return Fail(Errorf("failed to verify patch v%d with key %X: %w", state.Version, key_id, kErrMismatchingPatchMAC));
  }
  if (tolerated) {
    log_->Warnf("Ignoring mismatching LTHash in %s v%d as patch MAC is valid (warnings: %+v)", name, state.Version,
                warnings);
  }
  return Ok();
}

Status Processor::decodePatch(const Context& ctx, const std::string& name, const WASyncd::SyncdPatch& patch,
                              HashState& state, bool validate, std::vector<Mutation>& out) {
  const HashState previous = state;
  std::vector<Error> warnings;
  if (auto st = validatePatch(ctx, name, patch, previous, state, validate, warnings); !st) {
    if (!warnings.empty()) log_->Warnf("Warnings while updating hash for %s: %+v", name, warnings);
    return st;
  }
  std::vector<const SyncdMutation*> mutations;
  for (const auto& m : patch.mutations()) mutations.push_back(&m);
  Bookkeeping book;
  if (auto st = decodeMutations(ctx, mutations, state.Version, validate, book, out); !st) return st;
  return storeMACs(ctx, name, state, book);
}

Processor::DecodeResult Processor::DecodePatches(const Context& ctx, const PatchList& list, HashState initial,
                                                 bool validate_macs) {
  DecodeResult result;
  result.State = initial;
  if (list.Snapshot) {
    HashState next = result.State;
    std::vector<Mutation> decoded;
    if (auto st = decodeSnapshot(ctx, list.Name, *list.Snapshot, next, validate_macs, decoded); !st) {
      result.Err = st.error();
      return result;
    }
    result.State = next;
    std::move(decoded.begin(), decoded.end(), std::back_inserter(result.Mutations));
  }
  for (const auto& patch : list.Patches) {
    HashState next = result.State;
    std::vector<Mutation> decoded;
    if (auto st = decodePatch(ctx, list.Name, patch, next, validate_macs, decoded); !st) {
      result.Err = st.error();
      return result;
    }
    result.State = next;
    std::move(decoded.begin(), decoded.end(), std::back_inserter(result.Mutations));
  }
  return result;
}

Result<std::vector<Bytes>> Processor::GetMissingKeyIDs(const Context& ctx, const PatchList& list) {
  std::vector<Bytes> ids;
  if (list.Snapshot) {
    if (list.Snapshot->has_keyid()) ids.push_back(ToBytes(AsBytes(list.Snapshot->keyid().id())));
    for (const auto& r : list.Snapshot->records()) {
      if (r.has_keyid()) ids.push_back(ToBytes(AsBytes(r.keyid().id())));
    }
  }
  for (const auto& p : list.Patches) {
    if (p.has_keyid()) ids.push_back(ToBytes(AsBytes(p.keyid().id())));
  }
  std::vector<Bytes> missing;
  std::vector<std::string> seen;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    std::string b64 = Base64EncodeRaw(id);
    if (std::find(seen.begin(), seen.end(), b64) != seen.end()) continue;
    seen.push_back(std::move(b64));
    auto stored = device_->AppStateKeys->GetAppStateSyncKey(ctx, id);
    if (!stored) {
      log_->Warnf("Error fetching key %X while checking if it's missing: %v", id, stored.error());
    } else if (!*stored) {
      missing.push_back(id);
    }
  }
  return missing;
}

}  // namespace kestrel::appstate
