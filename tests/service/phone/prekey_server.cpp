/*
 * Keeps one prekey bundle per device and answers the client's count, upload and fetch requests
 * from that store. Install connects the three requests to it; the uploading device is taken from
 * the router's current login, not from the request. An upload must pass CheckUpload as a whole
 * before anything is stored, and then joins the one-time keys still waiting. Fetch and TakeBundle
 * both take from the front of that queue, so a one-time key goes to one taker only. The public
 * methods lock mu_ themselves and must not be called with it held.
 */
#include "tests/service/phone/prekey_server.h"

#include <algorithm>

#include "base/format.h"

namespace kestrel::sim {

namespace {

// Null both for a missing node and for content that is not bytes, so a FindChildByTag result can
// be passed straight in and tested once.
const Bytes* BytesOf(const binary::Node* n) {
  if (n == nullptr) return nullptr;
  return std::get_if<Bytes>(&n->Content);
}

// Callers check the length first: beyond four bytes the leading ones would be shifted out. 00 01
// 02 gives 258.
uint32_t BigEndian(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Fixed width with leading zeros: 300 in 3 bytes is 00 01 2C. Higher bytes that don't fit are
// dropped. n must not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
Bytes BigEndianBytes(uint32_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Reads both one-time keys and the signed one. signature may be null only when want_signature is
// false; the check below then returns before anything is written through it.
Result<ServedPreKey> ParseKey(const binary::Node& node, bool want_signature, Bytes* signature) {
  const Bytes* id = BytesOf(node.FindChildByTag({"id"}));
  const Bytes* value = BytesOf(node.FindChildByTag({"value"}));
  if (id == nullptr || id->size() != 3) return Fail(Errorf("%s: id is not 3 bytes", node.Tag));
  if (value == nullptr || value->size() != 32) return Fail(Errorf("%s: value is not 32 bytes", node.Tag));
  const Bytes* sig = BytesOf(node.FindChildByTag({"signature"}));
  // Fails in both directions: a signed prekey without a signature, and a one-time key that carries
  // one.
  if (want_signature != (sig != nullptr)) {
    return Fail(Errorf(want_signature ? "%s: no signature" : "%s: unexpected signature", node.Tag));
  }
  if (sig != nullptr) *signature = *sig;
  ServedPreKey key;
  key.id = BigEndian(*id);
  std::copy(value->begin(), value->end(), key.pub.begin());
  return key;
}

// The reverse of ParseKey: a null signature makes a one-time key, a given one makes the signed
// prekey.
binary::Node KeyNode(std::string tag, const ServedPreKey& key, const Bytes* signature) {
  binary::Nodes children{binary::Node{"id", {}, BigEndianBytes(key.id, 3)},
                         binary::Node{"value", {}, Bytes(key.pub.begin(), key.pub.end())}};
  if (signature != nullptr) children.push_back(binary::Node{"signature", {}, *signature});
  return binary::Node{std::move(tag), {}, std::move(children)};
}

// before is the device's stored bundle, or null on its first upload. out is filled while the
// checks run, so after a failure it is half written and must be thrown away.
Status CheckUpload(const binary::Node& iq, const StoredBundle* before, StoredBundle& out) {
  const binary::Nodes& c = iq.GetChildren();
  static const char* kOrder[] = {"registration", "type", "identity", "list", "skey"};
  // Comes first because everything below indexes the five children directly.
  if (c.size() != 5) return Fail(Errorf("upload has %d children, want 5", c.size()));
  for (size_t i = 0; i < 5; ++i) {
    if (c[i].Tag != kOrder[i]) return Fail(Errorf("upload child %d is %s, want %s", i, c[i].Tag, kOrder[i]));
  }
  const Bytes* reg = BytesOf(&c[0]);
  if (reg == nullptr || reg->size() != 4) return Fail(Error::New("registration is not 4 bytes"));
  const Bytes* type = BytesOf(&c[1]);
  if (type == nullptr || *type != Bytes{0x05}) return Fail(Error::New("key type is not 0x05"));
  const Bytes* identity = BytesOf(&c[2]);
  if (identity == nullptr || identity->size() != 32) return Fail(Error::New("identity is not 32 bytes"));
  out.registration_id = BigEndian(*reg);
  std::copy(identity->begin(), identity->end(), out.identity.begin());
  if (before != nullptr && before->identity != out.identity) {
    return Fail(Error::New("identity changed between uploads"));
  }

  const binary::Nodes& keys = c[3].GetChildren();
  if (keys.size() != 50 && keys.size() != 812) return Fail(Errorf("batch of %d prekeys, want 50 or 812", keys.size()));
  // Ids continue from the highest one uploaded before, even if that key is long handed out: after
  // 1 to 50 the next batch must start at 51 or higher. A first upload starts from 0, so id 0
  // itself is refused.
  uint32_t last = before != nullptr ? before->max_id : 0;
  for (const auto& k : keys) {
    if (k.Tag != "key") return Fail(Errorf("list holds %s, want key", k.Tag));
    auto key = ParseKey(k, false, nullptr);
    if (!key) return Fail(key.error());
    // Because last moves along with the loop, this also catches duplicates and swapped ids within
    // one batch.
    if (key->id <= last) {
      return Fail(Errorf("prekey id %d does not rise above %d (reused or out of order)", key->id, last));
    }
    last = key->id;
    out.one_time.push_back(*key);
  }
  out.max_id = last;

  Bytes signature;
  auto skey = ParseKey(c[4], true, &signature);
  if (!skey) return Fail(skey.error());
  // The signature covers 33 bytes, the type byte followed by the public key, and is checked with
  // the identity from this same upload.
  Bytes message{0x05};
  message.insert(message.end(), skey->pub.begin(), skey->pub.end());
  if (!CurveVerify(*identity, message, signature)) return Fail(Error::New("signed prekey signature does not verify"));
  out.signed_prekey = *skey;
  out.signature = std::move(signature);
  return Ok();
}

}  // namespace

// Also ends counting of stored keys; of this and CountStoredKeys, the later call wins.
void PreKeyServer::SetCount(int64_t count) {
  std::lock_guard<std::mutex> g(mu_);
  count_ = count;
  count_stored_ = false;
}

void PreKeyServer::CountStoredKeys() {
  std::lock_guard<std::mutex> g(mu_);
  count_stored_ = true;
}

namespace {

// Gives an empty JID when no client is connected.
types::JID LoginDevice(NodeRouter& router) {
  auto conn = router.Current();
  if (!conn) return types::JID();
  PayloadReport p = conn->payload();
  types::JID device = types::NewJID(std::to_string(p.username), types::kDefaultUserServer);
  device.Device = static_cast<uint16_t>(p.device);
  return device;
}

}  // namespace

Status PreKeyServer::Upload(const types::JID& device, const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = bundles_.find(device);
  const StoredBundle* before = it == bundles_.end() ? nullptr : &it->second;
  StoredBundle next;
  // A rejected upload is noted in problems_ with its device and changes nothing in the stored
  // bundle.
  if (auto st = CheckUpload(iq, before, next); !st) {
    problems_.push_back(Sprintf("%s: %s", device.String(), st.error().Message()));
    return st;
  }
  if (before != nullptr) {
    // Keys not yet handed out stay on the server.
    std::deque<ServedPreKey> kept = before->one_time;
    // Old keys go before new ones, so they are handed out in rising id order: 20 left over plus a
    // batch of 50 makes 70.
    kept.insert(kept.end(), next.one_time.begin(), next.one_time.end());
    next.one_time = std::move(kept);
    next.uploads = before->uploads;
  }
  // Counts accepted uploads only.
  next.uploads++;
  // The signed prekey and its signature are replaced by the new ones. before points into this
  // entry, so it must not be read for old values after this.
  bundles_[device] = std::move(next);
  return Ok();
}

// Entries come back in the order asked. A child that is not a user, or has no JID value, is
// skipped without a word, while an unknown device gets a 404 entry of its own, so it does not
// spoil the answer for the others.
Result<binary::Node> PreKeyServer::Fetch(const binary::Node& iq) {
  const binary::Node* key = iq.FindChildByTag({"key"});
  if (key == nullptr) return Fail(Error::New("fetch without key child"));
  std::lock_guard<std::mutex> g(mu_);
  binary::Nodes users;
  for (const auto& user : key->GetChildren()) {
    if (user.Tag != "user") continue;
    auto jid_attr = user.Attrs.find("jid");
    if (jid_attr == user.Attrs.end()) continue;
    const types::JID* jid = std::get_if<types::JID>(&jid_attr->second);
    if (jid == nullptr) continue;
    auto found = bundles_.find(*jid);
    binary::AttrMap attrs;
    attrs["jid"] = *jid;
    if (found == bundles_.end()) {
      binary::AttrMap err;
      err["code"] = std::string("404");
      err["text"] = std::string("item-not-found");
      users.push_back(binary::Node{"user", std::move(attrs), binary::Nodes{binary::Node{"error", std::move(err), {}}}});
      continue;
    }
    StoredBundle& b = found->second;
    binary::Nodes children{binary::Node{"registration", {}, BigEndianBytes(b.registration_id, 4)},
                           binary::Node{"type", {}, Bytes{0x05}},
                           binary::Node{"identity", {}, Bytes(b.identity.begin(), b.identity.end())}};
    // Once the one-time keys run out, the bundle is served without a "key" child. A device named
    // twice in one request uses up two keys.
    if (!b.one_time.empty()) {
      children.push_back(KeyNode("key", b.one_time.front(), nullptr));
      b.one_time.pop_front();
    }
    children.push_back(KeyNode("skey", b.signed_prekey, &b.signature));
    users.push_back(binary::Node{"user", std::move(attrs), std::move(children)});
  }
  return binary::Node{"list", {}, std::move(users)};
}

void PreKeyServer::Install(NodeRouter& router) {
  // The router's answers hold only a weak pointer, so they don't keep the server alive and give no
  // answer once it is gone. The server must be owned by a shared_ptr, or this pointer is empty
  // from the start.
  std::weak_ptr<PreKeyServer> weak = weak_from_this();
  router.SetAnswer(NodeMatch{"iq", "encrypt", "get", "count", ""}, [weak, &router](const binary::Node& req) {
    auto self = weak.lock();
    if (!self) return std::optional<binary::Node>();
    int64_t count;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      count = self->count_;
      if (self->count_stored_) {
        auto it = self->bundles_.find(LoginDevice(router));
        // A device that has uploaded nothing is told 0.
        count = it == self->bundles_.end() ? 0 : static_cast<int64_t>(it->second.one_time.size());
      }
    }
    return std::optional<binary::Node>(
        NodeRouter::ResultFor(req, {binary::Node{"count", {{"value", std::to_string(count)}}, {}}}));
  });
  router.SetAnswer(NodeMatch{"iq", "encrypt", "set", "registration", ""},
                   [weak, &router](const binary::Node& req) -> std::optional<binary::Node> {
                     auto self = weak.lock();
                     if (!self || !router.Current()) return std::nullopt;
                     // The client sees only the 406; the reason in words is kept for Problems().
                     if (auto st = self->Upload(LoginDevice(router), req); !st)
                       return NodeRouter::ErrorFor(req, 406, "not-acceptable");
                     return NodeRouter::ResultFor(req);
                   });
  router.SetAnswer(NodeMatch{"iq", "encrypt", "get", "key", ""},
                   [weak](const binary::Node& req) -> std::optional<binary::Node> {
                     auto self = weak.lock();
                     if (!self) return std::nullopt;
                     auto list = self->Fetch(req);
                     if (!list) return NodeRouter::ErrorFor(req, 400, "bad-request");
                     return NodeRouter::ResultFor(req, {*list});
                   });
}

// Nothing is checked or merged: a bundle already there is replaced, with its remaining keys and
// max_id.
void PreKeyServer::Serve(const types::JID& device, StoredBundle bundle) {
  std::lock_guard<std::mutex> g(mu_);
  bundles_[device] = std::move(bundle);
}

std::optional<StoredBundle> PreKeyServer::Bundle(const types::JID& device) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = bundles_.find(device);
  if (it == bundles_.end()) return std::nullopt;
  return it->second;
}

// The stored bundle stays, so with no one-time keys left the copy still has the identity and
// signed prekey. max_id is untouched, so a used id can't be uploaded again.
std::optional<StoredBundle> PreKeyServer::TakeBundle(const types::JID& device) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = bundles_.find(device);
  if (it == bundles_.end()) return std::nullopt;
  StoredBundle out = it->second;
  out.one_time.clear();
  if (!it->second.one_time.empty()) {
    out.one_time.push_back(it->second.one_time.front());
    it->second.one_time.pop_front();
  }
  return out;
}

std::vector<std::string> PreKeyServer::Problems() const {
  std::lock_guard<std::mutex> g(mu_);
  return problems_;
}

}  // namespace kestrel::sim
