/*
 * Encrypts one message for a list of devices in a single pass. The batch function maps
 * phone-number devices to the LID their sessions are kept under, loads those sessions together,
 * asks for bundles where there is none, and then encrypts device by device. The context that comes
 * back from the load is what the bundle fetch, the Signal store and the final save work on, so the
 * order of these steps matters. An error returned by a shared step ends the whole call, while a
 * failure for one device just leaves that device out, unless the context is done.
 */
#include "protocol/send/fan_out.h"

#include <set>

#include "base/format.h"
#include "protocol/e2e/padding.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/send/send_types.h"

namespace kestrel::send {

namespace {

Status buildSession(const FanOutHost& host, const e2e::SignalStore& store, const Context& ctx,
                    const types::JID& encryption_jid, const e2e::PreKeyBundle& bundle) {
  const auto address = encryption_jid.SignalAddress();
  auto st = e2e::ProcessPreKeyBundle(store, address, bundle);
  // Only an untrusted identity is retried, and just once, after the stored identity was cleared.
  // With auto_trust_identity off or no clear_identity set, it fails like other errors.
  if (!st && Is(st.error(), e2e::kErrUntrustedIdentity) && host.auto_trust_identity && host.clear_identity) {
    host.log->Warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                    st.error(), encryption_jid);
    if (auto cleared = host.clear_identity(ctx, encryption_jid); !cleared) {
      return Fail(Errorf("failed to clear untrusted identity: %w", cleared.error()));
    }
    st = e2e::ProcessPreKeyBundle(store, address, bundle);
  }
  if (!st) return Fail(Errorf("failed to process prekey bundle: %w", st.error()));
  return Ok();
}

}  // namespace

// A given bundle is processed even if a session exists; without one the session must already be
// there. Nothing is padded or encrypted until that is settled.
Result<EncryptedNode> encryptMessageForDevice(const FanOutHost& host, const e2e::SignalStore& store, const Context& ctx,
                                              ByteView plaintext, const e2e::PreKeyBundle* bundle,
                                              const binary::AttrMap& enc_attrs,
                                              const std::map<std::string, bool>& prefetched,
                                              const types::JID& encryption_jid) {
  const auto address = encryption_jid.SignalAddress();
  if (bundle != nullptr) {
    if (auto st = buildSession(host, store, ctx, encryption_jid, *bundle); !st) return Fail(st.error());
  } else {
    const std::string key = address.String();
    bool has = false;
    // A prefetched false is an answer too; just an address absent from the map costs a store
    // lookup.
    if (auto it = prefetched.find(key); it != prefetched.end()) {
      has = it->second;
    } else {
      auto contains = host.device->ContainsSession(ctx, address);
      if (!contains) return Fail(contains.error());
      has = *contains;
    }
    if (!has) return Fail(Errorf("%w with %s", kErrNoSession, key));
  }
  auto padded = e2e::padMessage(plaintext);
  if (!padded) return Fail(padded.error());
  auto ciphertext = e2e::EncryptMessage(store, address, *padded);
  if (!ciphertext) return Fail(Errorf("cipher encryption failed: %w", ciphertext.error()));
  binary::AttrMap attrs;
  attrs["v"] = std::string("2");
  attrs["type"] = ciphertext->Type;
  // Copied last, so a v or type given by the caller replaces the value set above.
  for (const auto& [k, v] : enc_attrs) attrs[k] = v;
  EncryptedNode out;
  out.include_identity = ciphertext->Type == e2e::kMessageTypePreKey && !host.messenger;
  out.enc = binary::Node{"enc", std::move(attrs), std::move(ciphertext->Data)};
  return out;
}

// ORs into include_identity, so a flag shared over a loop stays true once one device got a prekey
// message. The jid names the device as it was addressed, even when its session is kept under the
// LID.
Result<binary::Node> encryptMessageForDeviceAndWrap(const FanOutHost& host, const e2e::SignalStore& store,
                                                    const Context& ctx, ByteView plaintext,
                                                    const e2e::PreKeyBundle* bundle, const binary::AttrMap& enc_attrs,
                                                    const std::map<std::string, bool>& prefetched,
                                                    const types::JID& device, const types::JID& encryption_jid,
                                                    bool& include_identity) {
  auto node = encryptMessageForDevice(host, store, ctx, plaintext, bundle, enc_attrs, prefetched, encryption_jid);
  if (!node) return Fail(node.error());
  include_identity = include_identity || node->include_identity;
  binary::AttrMap attrs;
  attrs["jid"] = device;
  return binary::Node{"to", std::move(attrs), binary::Nodes{std::move(node->enc)}};
}

Result<FanOut> encryptMessageForDevices(const FanOutHost& host, const Context& ctx,
                                        const std::vector<types::JID>& devices, const std::string& id,
                                        const binary::AttrMap& enc_attrs, ByteView plaintext,
                                        std::optional<ByteView> dsm_plaintext) {
  if (devices.size() > kMaxFanOutDevices) {
    return Fail(Errorf("%w: %d, at most %d", kErrTooManyDevices, devices.size(), kMaxFanOutDevices));
  }
  store::Device& device = *host.device;
  const auto own_id = device.GetID().value_or(types::JID{});
  const auto own_lid = device.GetLID();

  // Only phone-number devices are looked up; the others, and those with no known LID, are
  // encrypted under the address they came with.
  std::vector<types::JID> pns;
  for (const auto& d : devices) {
    if (d.Server == types::kDefaultUserServer) pns.push_back(d);
  }
  std::map<types::JID, types::JID> lids;
  if (!pns.empty()) {
    auto got = device.LIDs->GetManyLIDsForPNs(ctx, pns);
    if (!got) return Fail(Errorf("failed to fetch LID mappings: %w", got.error()));
    lids = std::move(*got);
  }

  struct Target {
    types::JID device;
    types::JID encryption;
  };
  std::vector<Target> targets;
  targets.reserve(devices.size());
  // addresses[i] is the session address of targets[i]; the search for missing sessions relies on
  // both growing together.
  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  std::set<types::JID> migrated;
  for (const auto& d : devices) {
    if (d == own_id || d == own_lid) continue;
    types::JID encryption = d;
    if (auto it = lids.find(d); it != lids.end()) {
      encryption = it->second;
      // Runs before the sessions are loaded, so that state moved to the LID can be found there.
      // The set keeps it to one call per user: two devices of one phone number give a single
      // migrate, with the device parts stripped.
      if (host.migrate && migrated.insert(d.ToNonAD()).second) host.migrate(ctx, d.ToNonAD(), encryption.ToNonAD());
    }
    addresses.push_back(encryption.SignalAddress().String());
    targets.push_back(Target{d, std::move(encryption)});
  }

  auto cached = device.WithCachedSessions(ctx, addresses);
  if (!cached) return Fail(Errorf("failed to prefetch sessions: %w", cached.error()));
  const auto& [prefetched, session_ctx] = *cached;

  std::vector<types::JID> missing;
  for (size_t i = 0; i < targets.size(); i++) {
    auto it = prefetched.find(addresses[i]);
    // An address marked false and one not listed both count as having no session.
    if (it == prefetched.end() || !it->second) missing.push_back(targets[i].encryption);
  }
  std::map<types::JID, e2e::PreKeyBundle> bundles;
  // With no hook, or no bundle for a device, a device that still lacks a session fails with
  // kErrNoSession in the loop below and is skipped.
  if (!missing.empty() && host.fetch_bundles) bundles = host.fetch_bundles(session_ctx, missing);

  auto store = e2e::SignalStore::New(device, session_ctx);
  if (!store) return Fail(store.error());

  FanOut out;
  out.to_nodes.reserve(targets.size());
  out.encrypted.reserve(targets.size());
  for (const auto& t : targets) {
    // Users are compared without their device part, so the account's other devices match by phone
    // number or by LID and get dsm_plaintext when there is one.
    const bool own_user = t.device.User == own_id.User || t.device.User == own_lid.User;
    ByteView text = own_user && dsm_plaintext ? *dsm_plaintext : plaintext;
    auto bundle = bundles.find(t.encryption);
    auto node = encryptMessageForDeviceAndWrap(host, *store, session_ctx, text,
                                               bundle == bundles.end() ? nullptr : &bundle->second, enc_attrs,
                                               prefetched, t.device, t.encryption, out.include_identity);
    if (!node) {
      // Once the context is done the remaining devices have no chance either, so the call stops
      // instead of logging each of them. This return skips the save below.
      if (ctx.Done()) return Fail(ctx.Err().value_or(node.error()));
      host.log->Warnf("Failed to encrypt %s for %s: %v", id, t.device, node.error());
      continue;
    }
    out.to_nodes.push_back(std::move(*node));
    out.encrypted.push_back(t.device);
  }
  // Encrypting advances the sessions, so they are saved before the nodes are handed out; if saving
  // fails, the caller gets no ciphertext to send.
  if (auto st = device.PutCachedSessions(session_ctx); !st) {
    return Fail(Errorf("failed to save cached sessions: %w", st.error()));
  }
  return out;
}

}  // namespace kestrel::send
