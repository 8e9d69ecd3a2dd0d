#include "protocol/appstate/macs.h"
#include "protocol/appstate/processor.h"

namespace kestrel::appstate {

Result<std::vector<Mutation>> Processor::ProcessRecovery(const Context& ctx,
                                                         const WASyncd::SyncdSnapshotRecovery& recovery) {
  const std::string& lthash = recovery.collectionlthash();
  if (lthash.size() != LTHashValue{}.size()) return Fail(Errorf("invalid lthash length: %d", lthash.size()));
  const std::string& name = recovery.collectionname();
  const uint64_t version = recovery.version().version();
  std::vector<Mutation> out;
  std::vector<store::AppStateMutationMAC> macs;
  for (int i = 0; i < recovery.mutationrecords_size(); i++) {
    const auto& record = recovery.mutationrecords(i);
    const int n = i + 1;
    ByteView key_id = AsBytes(record.keyid());
    auto keys = GetAppStateKey(ctx, key_id);
    if (!keys) return Fail(Errorf("failed to get key %x for mutation #%d: %w", key_id, n, keys.error()));
    auto index = ParseIndexJSON(record.value().index());
    if (!index) return Fail(Errorf("failed to unmarshal index for mutation #%d: %w", n, index.error()));
    auto index_mac = IndexMAC(AsBytes(record.value().index()), keys->Index);
    if (!index_mac) return Fail(index_mac.error());
    Mutation m;
    m.KeyID = Bytes(key_id.begin(), key_id.end());
    m.Op = Operation::kSet;
    m.Action = std::make_shared<const WASyncd::SyncActionValue>(record.value().value());
    m.Version = record.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = Bytes(index_mac->begin(), index_mac->end());
    m.ValueMAC = Bytes(record.mac().begin(), record.mac().end());
    m.PatchVersion = version;
    macs.push_back({m.IndexMAC, m.ValueMAC});
    out.push_back(std::move(m));
  }
  HashState state;
  state.Version = version;
  std::copy(lthash.begin(), lthash.end(), state.Hash.begin());
  auto& store = *device_->AppState;
  auto st = store.DoAppStateTxn(ctx, [&](const Context& tx) -> Status {
    if (auto r = store.DeleteAppStateVersion(tx, name); !r) {
      return Fail(Errorf("failed to reset app state version in database: %w", r.error()));
    }
    if (auto r = store.PutAppStateVersion(tx, name, version, state.Hash); !r) {
      return Fail(Errorf("failed to update app state version in the database: %w", r.error()));
    }
    if (auto r = store.PutAppStateMutationMACs(tx, name, version, macs); !r) {
      return Fail(Errorf("failed to insert added mutation MACs to the database: %w", r.error()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace kestrel::appstate
