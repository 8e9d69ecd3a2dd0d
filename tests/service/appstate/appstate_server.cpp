#include "tests/service/appstate/appstate_server.h"

#include <openssl/rand.h>

#include <algorithm>

#include "protocol/core/types/jid.h"
#include "tests/service/media/media_codec.h"

namespace kestrel::sim {
namespace {

const char* const kCollections[] = {"critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"};

std::string IndexJSON(const std::vector<std::string>& index) {
  // Texts in the tests need no escaping beyond quotes and backslashes.
  std::string out = "[";
  for (size_t i = 0; i < index.size(); i++) {
    if (i > 0) out += ",";
    out += '"';
    for (char c : index[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

AppStateServer::AppStateServer(NodeRouter& router, MediaServer& media) : router_(router), media_(media) {
  for (const char* name : kCollections) collections_[name];
  router_.SetAnswer(NodeMatch("iq", "w:sync:app:state", "set"), [this](const binary::Node& iq) { return Answer(iq); });
}

Bytes AppStateServer::AddKey(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  Bytes id = {0x00, 0x00, 0x00, static_cast<uint8_t>(0x10 + keys_.size())};
  Bytes data(32);
  RAND_bytes(data.data(), 32);
  keys_[name] = {id, data};
  expanded_[name] = ExpandSyncdKeys(data);
  if (default_key_.empty()) default_key_ = name;
  return id;
}

const SyncdKeys& AppStateServer::KeysOf(const std::string& name) const {
  return expanded_.at(name.empty() ? default_key_ : name);
}

WAWebProtobufsE2E::AppStateSyncKeyShare AppStateServer::KeyShare(const std::vector<std::string>& names) const {
  std::lock_guard<std::mutex> g(mu_);
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  for (const auto& [name, key] : keys_) {
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    auto* k = share.add_keys();
    k->mutable_keyid()->set_keyid(Str(key.first));
    k->mutable_keydata()->set_keydata(Str(key.second));
    k->mutable_keydata()->set_timestamp(1700000000000);
    k->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
  }
  return share;
}

uint64_t AppStateServer::AddPatch(const std::string& collection, const std::vector<SimSyncMutation>& mutations,
                                  SimPatchOptions options) {
  std::lock_guard<std::mutex> g(mu_);
  Collection& c = collections_.at(collection);
  const std::string key_name = options.key.empty() ? default_key_ : options.key;
  const SyncdKeys& keys = KeysOf(key_name);
  const Bytes& key_id = keys_.at(key_name).first;
  WASyncd::SyncdPatch patch;
  const uint64_t version = ++c.version;
  patch.mutable_version()->set_version(version);
  patch.mutable_keyid()->set_id(Str(key_id));
  std::vector<Bytes> value_macs;
  WASyncd::SyncdMutations list;
  for (const auto& m : mutations) {
    WASyncd::SyncActionData data;
    const std::string index = IndexJSON(m.index);
    data.set_index(index);
    *data.mutable_value() = m.value;
    data.set_padding(std::string(3, '\0'));
    data.set_version(m.version);
    Bytes iv(16, 0);
    const uint32_t n = ++iv_counter_;
    for (int i = 0; i < 4; i++) iv[i] = static_cast<uint8_t>(n >> (8 * i));
    Bytes blob = SealSyncdValue(keys, key_id, m.remove, Raw(data.SerializeAsString()), iv);
    Bytes index_mac = SyncdIndexMAC(keys, index);
    Bytes value_mac(blob.end() - 32, blob.end());
    value_macs.push_back(value_mac);

    auto* sm = list.add_mutations();
    sm->set_operation(m.remove ? WASyncd::SyncdMutation::REMOVE : WASyncd::SyncdMutation::SET);
    auto* rec = sm->mutable_record();
    rec->mutable_index()->set_blob(Str(index_mac));
    rec->mutable_value()->set_blob(Str(blob));
    rec->mutable_keyid()->set_id(Str(key_id));

    if (auto it = c.live.find(index_mac); it != c.live.end()) {
      c.hash.Subtract(it->second.value_mac);
      c.live.erase(it);
    }
    if (!m.remove) {
      c.hash.Add(value_mac);
      c.live[index_mac] = Live{index, *rec, value_mac, data, key_name};
    }
  }
  Bytes snapshot_mac = SyncdSnapshotMAC(keys, c.hash.bytes(), version, collection);
  patch.set_snapshotmac(Str(snapshot_mac));
  patch.set_patchmac(Str(SyncdPatchMAC(keys, snapshot_mac, value_macs, version, collection)));
  if (options.external) {
    External(list.SerializeAsString(), *patch.mutable_externalmutations());
  } else {
    *patch.mutable_mutations() = list.mutations();
  }
  c.patches.push_back(std::move(patch));
  return version;
}

std::string AppStateServer::External(const std::string& serialized, WASyncd::ExternalBlobReference& ref) {
  // Under mu_.
  Bytes media_key(32);
  RAND_bytes(media_key.data(), 32);
  auto sealed = SealMedia(Raw(serialized), media_key, "WhatsApp App State Keys");
  if (!sealed) {
    Violation("sealing an external blob failed");
    return {};
  }
  ref.set_mediakey(Str(media_key));
  ref.set_filesizebytes(serialized.size());
  ref.set_filesha256(Str(BlobSha256(Raw(serialized))));
  Bytes stored = *sealed;
  if (fault_ == SyncFault::kTruncatedBlob) {
    fault_ = SyncFault::kNone;
    stored.resize(stored.size() / 2);
  }
  ref.set_fileencsha256(Str(BlobSha256(stored)));
  std::string path = media_.StoreRaw(stored);
  ref.set_directpath(path);
  ref.set_handle("sim-handle");
  return path;
}

uint64_t AppStateServer::Version(const std::string& collection) const {
  std::lock_guard<std::mutex> g(mu_);
  return collections_.at(collection).version;
}

void AppStateServer::SetFault(SyncFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
}

void AppStateServer::RateLimitNext(const std::string& collection, int backoff_seconds) {
  std::lock_guard<std::mutex> g(mu_);
  rate_limit_[collection] = backoff_seconds;
}

void AppStateServer::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  page_size_ = n;
}

int AppStateServer::Queries() const {
  std::lock_guard<std::mutex> g(mu_);
  return queries_;
}

std::vector<std::string> AppStateServer::Violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

void AppStateServer::Violation(std::string text) { violations_.push_back(std::move(text)); }

std::optional<binary::Node> AppStateServer::Answer(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  queries_++;
  if (AttrText(iq, "to") != "s.whatsapp.net") Violation("sync query not sent to the server JID");
  const binary::Node* sync = iq.FindChildByTag({"sync"});
  if (sync == nullptr || sync->GetChildren().size() != 1 || sync->GetChildren()[0].Tag != "collection") {
    Violation("sync query without exactly one collection");
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  const binary::Node& req = sync->GetChildren()[0];
  const std::string name = AttrText(req, "name");
  const std::string snapshot = AttrText(req, "return_snapshot");
  const std::string version = AttrText(req, "version");
  if (collections_.count(name) == 0) {
    Violation("sync query for unknown collection " + name);
    return NodeRouter::ErrorFor(iq, 404, "item-not-found");
  }
  if (snapshot != "true" && snapshot != "false") Violation("return_snapshot is not a boolean: " + snapshot);
  if ((snapshot == "true") != version.empty()) Violation("version must be given exactly when no snapshot is asked");
  if (auto it = rate_limit_.find(name); it != rate_limit_.end()) {
    binary::Node err = NodeRouter::ErrorFor(iq, 429, "rate-overlimit");
    for (auto& child : std::get<binary::Nodes>(err.Content)) {
      if (child.Tag == "error") child.Attrs["backoff"] = std::to_string(it->second);
    }
    rate_limit_.erase(it);
    return err;
  }
  uint64_t from = 0;
  if (!version.empty()) from = std::stoull(version);
  binary::Node collection = CollectionNode(name, snapshot == "true", from);
  return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"sync", {}, binary::Nodes{std::move(collection)}}});
}

binary::Node AppStateServer::CollectionNode(const std::string& name, bool snapshot, uint64_t from) {
  // Under mu_.
  Collection& c = collections_.at(name);
  binary::Nodes children;
  if (snapshot) {
    WASyncd::SyncdSnapshot snap;
    snap.mutable_version()->set_version(c.version);
    for (const auto& [mac, live] : c.live) *snap.add_records() = live.record;
    const SyncdKeys& keys = KeysOf("");
    snap.mutable_keyid()->set_id(Str(keys_.at(default_key_).first));
    SimLTHash hash = c.hash;
    if (fault_ == SyncFault::kWrongSnapshotMAC) {
      fault_ = SyncFault::kNone;
      hash.Add(Bytes(32, 0x5a));
    }
    snap.set_mac(Str(SyncdSnapshotMAC(keys, hash.bytes(), c.version, name)));
    WASyncd::ExternalBlobReference ref;
    External(snap.SerializeAsString(), ref);
    children.push_back(binary::Node{"snapshot", {}, Raw(ref.SerializeAsString())});
    from = c.version;
  }
  binary::Nodes patches;
  bool more = false;
  for (const auto& p : c.patches) {
    if (p.version().version() <= from) continue;
    if (patches.size() == page_size_) {
      more = true;
      break;
    }
    WASyncd::SyncdPatch served = p;
    if (fault_ == SyncFault::kWrongPatchMAC) {
      fault_ = SyncFault::kNone;
      (*served.mutable_patchmac())[0] ^= 1;
    } else if (fault_ == SyncFault::kAlteredContent && served.mutations_size() > 0) {
      // The patch MAC covers only value MACs, so it still holds.
      fault_ = SyncFault::kNone;
      (*served.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob())[20] ^= 1;
    }
    patches.push_back(binary::Node{"patch", {}, Raw(served.SerializeAsString())});
  }
  if (!patches.empty()) children.push_back(binary::Node{"patches", {}, std::move(patches)});
  binary::AttrMap attrs{{"name", name}, {"version", std::to_string(c.version)}};
  if (more) attrs["has_more_patches"] = std::string("true");
  return binary::Node{"collection", std::move(attrs), std::move(children)};
}

Bytes AppStateServer::RecoverySnapshot(const std::string& collection, bool compressed, size_t lthash_size) const {
  std::lock_guard<std::mutex> g(mu_);
  const Collection& c = collections_.at(collection);
  WASyncd::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(c.version);
  rec.set_collectionname(collection);
  for (const auto& [mac, live] : c.live) {
    auto* r = rec.add_mutationrecords();
    *r->mutable_value() = live.data;
    r->set_keyid(Str(keys_.at(live.key).first));
    r->set_mac(Str(live.value_mac));
  }
  std::string hash = Str(c.hash.bytes());
  hash.resize(lthash_size);
  rec.set_collectionlthash(hash);
  Bytes out = Raw(rec.SerializeAsString());
  return compressed ? Gzip(out) : out;
}

Status AppStateServer::PushServerSync(const std::vector<std::string>& names) {
  binary::Nodes children;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& n : names) {
      children.push_back(
          binary::Node{"collection", {{"name", n}, {"version", std::to_string(collections_.at(n).version)}}, {}});
    }
    next_id_++;
  }
  binary::AttrMap attrs{{"id", "sync-" + std::to_string(next_id_)},
                        {"type", std::string("server_sync")},
                        {"from", types::kServerJID},
                        {"t", std::string("1700000000")}};
  return router_.Push(binary::Node{"notification", std::move(attrs), std::move(children)});
}

}  // namespace kestrel::sim
