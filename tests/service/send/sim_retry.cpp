/*
 * Plays the service's end of message retries, in both directions. When a device cannot decrypt a
 * stanza or an answer, AskAgain numbers the next ask, and Ask builds the receipt and pushes it to
 * the client; the client's answer returns through OnAnswer, where it is decrypted and filed by
 * message id. The other way round, a message stored by Remember is encrypted again in
 * OnClientRetry when the client's own receipt for it arrives. Follow-up asks and resends run in a
 * task group rather than inside the hooks, and mu_ guards the maps that the hooks, the tasks and
 * the test's queries share.
 */
#include "tests/service/send/sim_retry.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "tests/service/phone/sim_messages.h"

namespace kestrel::sim {

namespace {

using binary::Node;
using binary::Nodes;
using WAWebProtobufsE2E::Message;

// Gives null both for a missing node and for content of another kind, so callers can chain it onto
// FindChildByTag and test once.
const Bytes* BytesOf(const Node* n) { return n == nullptr ? nullptr : std::get_if<Bytes>(&n->Content); }

// The lowest byte goes last: 0x010203 with n = 3 gives 01 02 03. Bits above n bytes are dropped,
// and n must not exceed 4, since a 32-bit value cannot be shifted by 32 or more.
Bytes BigEndianBytes(uint32_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Inverse of BigEndianBytes for up to four bytes; longer input would push its leading bytes out of
// the value, so callers check the length first.
uint32_t BigEndian(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The attribute may hold a JID or text: a JID is taken as it is, another value is parsed from its
// text. Missing and unparsable both give nullopt.
std::optional<types::JID> JIDAttr(const Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return std::nullopt;
  if (const auto* jid = std::get_if<types::JID>(&it->second)) return *jid;
  if (auto parsed = types::ParseJID(AttrText(node, key))) return *parsed;
  return std::nullopt;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A null signature leaves that child out, which is how the one-time key differs from the signed
// one. The id takes three bytes, the width ParseKey insists on.
Node KeyNode(std::string tag, const ServedPreKey& key, const Bytes* signature) {
  Nodes children{Node{"id", {}, BigEndianBytes(key.id, 3)}, Node{"value", {}, Bytes(key.pub.begin(), key.pub.end())}};
  if (signature != nullptr) children.push_back(Node{"signature", {}, *signature});
  return Node{std::move(tag), {}, std::move(children)};
}

// Counterpart of KeyNode. A non-null signature pointer makes a 64-byte signature mandatory and
// receives it. Sizes are checked before the copy into key.pub, which has no bounds check of its
// own.
Result<ServedPreKey> ParseKey(const Node* node, Bytes* signature) {
  if (node == nullptr) return Fail(Error::New("sim: key missing in retry keys"));
  const Bytes* id = BytesOf(node->FindChildByTag({"id"}));
  const Bytes* value = BytesOf(node->FindChildByTag({"value"}));
  if (id == nullptr || id->size() != 3 || value == nullptr || value->size() != 32) {
    return Fail(Errorf("sim: malformed %s in retry keys", node->Tag));
  }
  if (signature != nullptr) {
    const Bytes* sig = BytesOf(node->FindChildByTag({"signature"}));
    if (sig == nullptr || sig->size() != 64) return Fail(Error::New("sim: signed prekey without signature"));
    *signature = *sig;
  }
  ServedPreKey key;
  key.id = BigEndian(*id);
  std::copy(value->begin(), value->end(), key.pub.begin());
  return key;
}

// The bundle a client's retry receipt carries in `registration` and `keys`.
Result<StoredBundle> BundleFromKeys(const Node& receipt) {
  const Bytes* reg = BytesOf(receipt.FindChildByTag({"registration"}));
  const Node* keys = receipt.FindChildByTag({"keys"});
  if (reg == nullptr || reg->size() != 4 || keys == nullptr) return Fail(Error::New("sim: retry receipt without keys"));
  const Bytes* type = BytesOf(keys->FindChildByTag({"type"}));
  const Bytes* identity = BytesOf(keys->FindChildByTag({"identity"}));
  // The type byte travels in a node of its own, so the identity must be 32 bytes without a prefix.
  if (type == nullptr || *type != Bytes{0x05} || identity == nullptr || identity->size() != 32) {
    return Fail(Error::New("sim: malformed identity in retry keys"));
  }
  // Only its presence is required; the contents are not looked at.
  if (keys->FindChildByTag({"device-identity"}) == nullptr) return Fail(Error::New("sim: no device-identity in keys"));
  StoredBundle b;
  b.registration_id = BigEndian(*reg);
  std::copy(identity->begin(), identity->end(), b.identity.begin());
  auto one_time = ParseKey(keys->FindChildByTag({"key"}), nullptr);
  if (!one_time) return Fail(one_time.error());
  b.one_time.push_back(*one_time);
  auto signed_key = ParseKey(keys->FindChildByTag({"skey"}), &b.signature);
  if (!signed_key) return Fail(signed_key.error());
  b.signed_prekey = *signed_key;
  return b;
}

}  // namespace

SimRetry::SimRetry(NodeRouter& router, SendService& send, types::JID client_lid, types::JID companion)
    : router_(router),
      send_(send),
      client_lid_(std::move(client_lid)),
      companion_(std::move(companion)),
      tasks_(NewNoopLogger()) {
  // Both hooks capture this directly, so the destructor has to take them back.
  send_.SetRetryAnswer([this](const Node& stanza) { return OnAnswer(stanza); });
  send_.SetUndecryptableHook([this](const SimSendDevice& device, const types::JID& to, const Node& stanza) {
    OnUndecryptable(device, to, stanza);
  });
  // Captures a share of the atomic instead of this, because the destructor does not take this
  // answer back from the router. Once the object is gone the load gives null and the receipt gets
  // nullopt.
  router_.SetAnswer(NodeMatch("receipt", "", "retry"), [target = answer_target_](const Node& receipt) {
    SimRetry* self = target->load();
    return self != nullptr ? self->OnClientRetry(receipt) : std::optional<Node>();
  });
}

SimRetry::~SimRetry() {
  // The tasks capture this and use router_, send_ and the maps, so they end before anything else
  // is taken down.
  tasks_.Stop();
  send_.SetRetryAnswer(nullptr);
  send_.SetUndecryptableHook(nullptr);
  answer_target_->store(nullptr);
}

// Until this is called, failures are still recorded in answers_, but AskAgain returns at once.
// Nothing switches it off again.
void SimRetry::AskOnFailure() {
  std::lock_guard<std::mutex> g(mu_);
  ask_on_failure_ = true;
}

// Hands work to the task group, so that a hook does not push to the router from within its own
// callback.
void SimRetry::Post(std::function<void()> fn) {
  tasks_.Go("sim retry", [fn = std::move(fn)](const Context&) { fn(); });
}

// Building a receipt with keys uses up a one-time prekey of the device, so two calls for the same
// ask give different receipts.
Result<Node> SimRetry::Receipt(const RetryAsk& ask) {
  auto device = send_.DeviceFor(ask.device);
  if (!device) return Fail(Errorf("sim: no device %s", ask.device));
  const StoredBundle bundle = device->contact->Bundle();
  binary::AttrMap attrs;
  // For a group message the group is the sender and the device moves to participant; OnAnswer
  // reads the mirror image, with to and participant.
  if (ask.group.IsEmpty()) {
    attrs["from"] = ask.device;
  } else {
    attrs["from"] = ask.group;
    attrs["participant"] = ask.device;
  }
  if (!ask.recipient.IsEmpty()) attrs["recipient"] = ask.recipient;
  attrs["id"] = ask.id;
  attrs["type"] = std::string("retry");
  attrs["t"] = std::to_string(NowSeconds());
  binary::AttrMap retry;
  retry["count"] = std::to_string(ask.count);
  retry["id"] = ask.id;
  // This is the message's own time, while the t on the receipt above is the time of sending.
  retry["t"] = std::to_string(ask.t != 0 ? ask.t : NowSeconds());
  retry["v"] = std::string("1");
  Nodes content{Node{"retry", std::move(retry), {}},
                Node{"registration", {}, BigEndianBytes(bundle.registration_id, 4)}};
  if (ask.with_keys) {
    // Each offer hands out another one-time prekey, from the end the prekey server does not serve first.
    size_t offered = 0;
    {
      // Counted per device, not per message, and raised under the lock so that two asks at once
      // cannot offer the same key.
      std::lock_guard<std::mutex> g(mu_);
      offered = keys_offered_[ask.device.String()]++;
    }
    // With 5 keys the offers take indexes 4, 3, 2, 1 and 0; the sixth has offered = 5 and stops
    // here, before the unsigned index below would wrap round.
    if (offered >= bundle.one_time.size()) return Fail(Error::New("sim: no one-time prekeys left to offer"));
    const ServedPreKey& one_time = bundle.one_time[bundle.one_time.size() - 1 - offered];
    Nodes keys{Node{"type", {}, Bytes{0x05}},
               Node{"identity", {}, Bytes(bundle.identity.begin(), bundle.identity.end())},
               KeyNode("key", one_time, nullptr), KeyNode("skey", bundle.signed_prekey, &bundle.signature),
               Node{"device-identity", {}, Bytes{0x0a, 0x03, 0x73, 0x69, 0x6d}}};
    content.push_back(Node{"keys", {}, std::move(keys)});
  }
  return Node{"receipt", std::move(attrs), std::move(content)};
}

Status SimRetry::Ask(const RetryAsk& ask) {
  auto receipt = Receipt(ask);
  if (!receipt) return Fail(receipt.error());
  {
    std::lock_guard<std::mutex> g(mu_);
    // Filed before the push, so that a failed answer coming straight back finds this ask already
    // counted. A receipt that could not be built is not filed.
    asked_[ask.id].push_back(ask);
  }
  return router_.Push(*receipt);
}

// Returns a copy made under the lock, as Answers and Resent do, because the lists can grow on
// other threads. An unknown id gives an empty list.
std::vector<RetryAsk> SimRetry::Asked(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = asked_.find(id);
  return it == asked_.end() ? std::vector<RetryAsk>{} : it->second;
}

std::vector<RetryAnswer> SimRetry::Answers(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = answers_.find(id);
  return it == answers_.end() ? std::vector<RetryAnswer>{} : it->second;
}

void SimRetry::AskAgain(const types::JID& device, const std::string& id, const types::JID& group, int64_t t) {
  RetryAsk ask;
  {
    // The lock must end with this block: Ask and Receipt take mu_ again, and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(mu_);
    if (!ask_on_failure_) return;
    int asked = 0;
    // Counted per device, since several devices of a group may ask about the same id. Asks made
    // directly through Ask count too.
    for (const auto& a : asked_[id]) asked += a.device == device ? 1 : 0;
    // A real device gives up here: the service stops asking.
    if (asked >= kSimMaxRetryAsks) return;
    ask.device = device;
    ask.id = id;
    // With asked = 0 the receipt has count 1 and no keys; asked = 1 gives count 2 with keys; asked
    // = 3 gives count 4, the last one, as asked = 4 has already returned.
    ask.count = asked + 1;
    ask.with_keys = ask.count > 1;
    ask.group = group;
    ask.t = t;
  }
  (void)Ask(ask);
}

void SimRetry::OnUndecryptable(const SimSendDevice& device, const types::JID& to, const Node& stanza) {
  // An empty group marks a direct message, which Receipt then addresses from the device itself.
  const types::JID group = to.Server == types::kGroupServer ? to : types::JID{};
  int64_t t = 0;
  // stoll throws on text that is no number or is out of range; t is then 0, which Receipt replaces
  // with the current time.
  try {
    t = std::stoll(AttrText(stanza, "t"));
  } catch (const std::exception&) {
    t = 0;
  }
  // The task gets copies, because device and stanza are references that may be gone when it runs.
  Post([this, jid = device.names.front(), id = AttrText(stanza, "id"), group, t] { AskAgain(jid, id, group, t); });
}

// Files the answer under its id whether or not it could be decrypted, and acks it either way. A
// failure therefore shows in Answers and, after AskOnFailure, as a further receipt.
std::optional<Node> SimRetry::OnAnswer(const Node& stanza) {
  RetryAnswer answer;
  answer.stanza = stanza;
  const auto to = JIDAttr(stanza, "to").value_or(types::JID{});
  const bool group = to.Server == types::kGroupServer;
  answer.device = group ? JIDAttr(stanza, "participant").value_or(types::JID{}) : to;
  const Node* enc = stanza.FindChildByTag({"enc"});
  answer.enc_type = AttrText(*enc, "type");
  answer.count = AttrText(*enc, "count");
  auto device = send_.DeviceFor(answer.device);
  const Bytes* data = BytesOf(enc);
  // Each failing step leaves its own error text; message is set only after decryption, unpadding
  // and parsing have all worked, and that alone decides failed below.
  if (!device || data == nullptr) {
    answer.error = "no such device or no payload";
  } else {
    const auto from = client_lid_.SignalAddress();
    auto padded = device->contact->Decrypt(from.Name, from.DeviceID, answer.enc_type, *data);
    if (!padded) {
      answer.error = padded.error().Message();
    } else if (auto plain = UnpadPlaintext(*padded)) {
      Message m;
      if (m.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
        answer.message = std::move(m);
      } else {
        answer.error = "no message record";
      }
    } else {
      answer.error = "bad padding";
    }
  }
  const std::string id = AttrText(stanza, "id");
  // Read before answer is moved into answers_.
  const bool failed = !answer.message;
  // Uses the device's first name, as OnUndecryptable does, so that AskAgain's count is not split
  // over several names.
  const types::JID asking = device ? device->names.front() : answer.device;
  int64_t t = 0;
  try {
    t = std::stoll(AttrText(stanza, "t"));
  } catch (const std::exception&) {
    t = 0;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    answers_[id].push_back(std::move(answer));
  }
  if (failed)
    Post([this, asking, id, group_jid = group ? to : types::JID{}, t] { AskAgain(asking, id, group_jid, t); });
  binary::AttrMap attrs;
  attrs["class"] = std::string("message");
  attrs["id"] = id;
  // The ack comes from the address the client sent to, which is the group for a group message.
  attrs["from"] = to;
  attrs["t"] = std::to_string(NowSeconds());
  return Node{"ack", std::move(attrs), {}};
}

// A second call with the same id replaces the first, including what was left of its corrupt count.
void SimRetry::Remember(std::shared_ptr<SimContact> from, const Node& stanza, const Message& message, int corrupt) {
  std::lock_guard<std::mutex> g(mu_);
  kept_[AttrText(stanza, "id")] = Kept{std::move(from), stanza, message, corrupt};
}

std::vector<Node> SimRetry::Resent(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = resent_.find(id);
  return it == resent_.end() ? std::vector<Node>{} : it->second;
}

// Returns nullopt on each path: the resend goes out as a push of its own, not as the answer to the
// receipt.
std::optional<Node> SimRetry::OnClientRetry(const Node& receipt) {
  const std::string id = AttrText(receipt, "id");
  const Node* retry = receipt.FindChildByTag({"retry"});
  Kept kept;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = kept_.find(id);
    if (it == kept_.end() || retry == nullptr) return std::nullopt;
    // The copy is taken before the decrement: with corrupt = 2 the first two receipts see 2 and 1
    // and get damaged copies, the third sees 0 and gets a whole one.
    kept = it->second;
    if (it->second.corrupt > 0) it->second.corrupt--;
  }
  int count = 0;
  try {
    count = std::stoi(AttrText(*retry, "count"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The client never asks more often than this; the contact answers no further.
  if (count > kSimMaxRetryAsks) return std::nullopt;
  const std::string name = companion_.SignalAddressUser();
  // Without keys the session stays as it is and the message is simply encrypted again with it.
  if (receipt.FindChildByTag({"keys"}) != nullptr) {
    auto bundle = BundleFromKeys(receipt);
    if (!bundle) return std::nullopt;
    // A new session from the client's keys, replacing whatever the contact had.
    kept.from->DropSession(name, companion_.Device);
    if (!kept.from->StartSession(name, companion_.Device, *bundle)) return std::nullopt;
  }
  std::string raw;
  kept.message.SerializeToString(&raw);
  // Encrypted afresh instead of replaying the first ciphertext, since the Signal ratchet uses a
  // new message key for each one.
  auto ct = kept.from->Encrypt(name, companion_.Device, PadPlaintext(Bytes(raw.begin(), raw.end())));
  if (!ct) return std::nullopt;
  // Flips one bit and keeps the length, so the stanza stays well formed but its ciphertext is
  // damaged. In 40 bytes this is index 28; data of 12 bytes or fewer is left alone.
  if (kept.corrupt > 0 && ct->data.size() > 12) ct->data[ct->data.size() - 12] ^= 0x40;
  binary::AttrMap enc_attrs;
  enc_attrs["v"] = std::string("2");
  enc_attrs["type"] = ct->type;
  enc_attrs["count"] = std::to_string(count);
  // The kept attributes, id included, go out again; the children are replaced by the single new
  // enc.
  Node again{"message", kept.stanza.Attrs, Nodes{Node{"enc", std::move(enc_attrs), std::move(ct->data)}}};
  {
    std::lock_guard<std::mutex> g(mu_);
    // Filed before the push is posted, so Resent lists the copy even if the push fails.
    resent_[id].push_back(again);
  }
  Post([this, again] { (void)router_.Push(again); });
  return std::nullopt;
}

}  // namespace kestrel::sim
