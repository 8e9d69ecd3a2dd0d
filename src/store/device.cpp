#include "store/device.h"

#include <mutex>
#include <shared_mutex>

namespace kestrel::store {

const Error kErrInvalidUseOfDeletedDevice = Error::New("invalid use of deleted device");
const Error kErrDeviceIDMustBeSet = Error::New("device JID must be known before accessing database");

namespace {

struct CachedSession {
  bool Dirty = false;
  bool Found = false;
  SessionRecord Record;
};

// Meant for one call chain at a time; the lock keeps a stray concurrent use safe.
struct SessionCache {
  const Device* owner = nullptr;
  std::shared_mutex mu;
  std::map<std::string, CachedSession> entries;
};

const char kSessionCacheKey = 0;

SessionCache* GetSessionCache(const Context& ctx, const Device* device) {
  auto v = ctx.Value(&kSessionCacheKey);
  auto* cache = static_cast<SessionCache*>(v.get());
  return cache != nullptr && cache->owner == device ? cache : nullptr;
}

}  // namespace

Device::Device(std::shared_ptr<DeviceContainer> container, std::shared_ptr<LIDStore> lids)
    : stores_(std::make_shared<DeviceStores>(kErrDeviceIDMustBeSet, kErrInvalidUseOfDeletedDevice)),
      Identities(stores_),
      Sessions(stores_),
      PreKeys(stores_),
      SenderKeys(stores_),
      AppStateKeys(stores_),
      AppState(stores_),
      Contacts(stores_),
      ChatSettings(stores_),
      MsgSecrets(stores_),
      PrivacyTokens(stores_),
      NCTSalt(stores_),
      EventBuffer(stores_),
      LIDs(std::move(lids)),
      Container(std::move(container)) {}

void Device::BindSessionSpecificStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  stores_->Bind(std::move(stores));
}

std::optional<types::JID> Device::GetID() const {
  auto g = LockFields();
  return ID;
}

void Device::SetID(std::optional<types::JID> id) {
  auto g = LockFields();
  ID = std::move(id);
}

types::JID Device::GetLID() const {
  auto g = LockFields();
  return LID;
}

void Device::SetLID(types::JID lid) {
  auto g = LockFields();
  LID = std::move(lid);
}

std::string Device::GetPushName() const {
  auto g = LockFields();
  return PushName;
}

void Device::SetPushName(std::string name) {
  auto g = LockFields();
  PushName = std::move(name);
}

Bytes Device::GetAdvSecretKey() const {
  auto g = LockFields();
  return AdvSecretKey;
}

void Device::SetAdvSecretKey(Bytes key) {
  auto g = LockFields();
  AdvSecretKey = std::move(key);
}

Status Device::Save(const Context& ctx) {
  // The row is written from a copy taken under the field lock, so it never
  // mixes old and new fields, and the lock is not held while the write waits
  // for the database (a transaction's owner may be reading these fields).
  std::optional<Device> snapshot;
  {
    auto g = LockFields();
    if (Deleted) return Fail(kErrInvalidUseOfDeletedDevice);
    if (!Container) return Fail(Error::New("device has no container"));
    snapshot.emplace(*this);
  }
  // The snapshot shares this record's store handles, so the container's
  // first save binds them for both.
  Status st = snapshot->Container->PutDevice(ctx, *snapshot);
  if (snapshot->Initialized) Initialized = true;
  return st;
}

Status Device::Delete(const Context& ctx) {
  std::optional<Device> snapshot;
  {
    auto g = LockFields();
    if (Deleted) return Ok();
    if (!Container) return Fail(Error::New("device has no container"));
    snapshot.emplace(*this);
  }
  if (auto st = snapshot->Container->DeleteDevice(ctx, *snapshot); !st) return st;
  auto g = LockFields();
  ID.reset();
  LID = types::JID();
  // The stores first: whoever sees the flag set finds them failing too.
  stores_->MarkDeleted();
  Deleted = true;
  return Ok();
}

Result<types::JID> Device::GetAltJID(const Context& ctx, const types::JID& jid) {
  if (!LIDs) return types::JID();
  if (jid.Server == types::kDefaultUserServer) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == types::kHiddenUserServer) return LIDs->GetPNForLID(ctx, jid);
  return types::JID();
}

Status Device::SaveIdentity(const Context& ctx, const types::SignalAddress& address, const Key32& key) {
  std::string addr = address.String();
  if (auto st = Identities->PutIdentity(ctx, addr, key); !st) {
    return Fail(Errorf("failed to save identity of %s: %w", addr, st.error()));
  }
  return Ok();
}

Result<bool> Device::IsTrustedIdentity(const Context& ctx, const types::SignalAddress& address, const Key32& key) {
  std::string addr = address.String();
  auto trusted = Identities->IsTrustedIdentity(ctx, addr, key);
  if (!trusted) return Fail(Errorf("failed to check if %s's identity is trusted: %w", addr, trusted.error()));
  return *trusted;
}

Result<std::optional<PreKey>> Device::LoadPreKey(const Context& ctx, uint32_t id) {
  auto pk = PreKeys->GetPreKey(ctx, id);
  if (!pk) return Fail(Errorf("failed to load prekey %d: %w", id, pk.error()));
  return std::move(*pk);
}

Status Device::RemovePreKey(const Context& ctx, uint32_t id) {
  if (auto st = PreKeys->RemovePreKey(ctx, id); !st)
    return Fail(Errorf("failed to remove prekey %d: %w", id, st.error()));
  return Ok();
}

std::optional<PreKey> Device::LoadSignedPreKey(uint32_t id) const {
  if (id != SignedPreKey.KeyID) return std::nullopt;
  return SignedPreKey;
}

Result<SessionRecord> Device::LoadSession(const Context& ctx, const types::SignalAddress& address) {
  std::string addr = address.String();
  if (auto* cache = GetSessionCache(ctx, this)) {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    if (auto it = cache->entries.find(addr); it != cache->entries.end()) return it->second.Record;
  }
  auto raw = Sessions->GetSession(ctx, addr);
  if (!raw) return Fail(Errorf("failed to load session with %s: %w", addr, raw.error()));
  if (raw->empty()) return SessionRecord::New();
  auto record = SessionRecord::Deserialize(*raw);
  if (!record) return Fail(Errorf("failed to deserialize session with %s: %w", addr, record.error()));
  return std::move(*record);
}

Status Device::StoreSession(const Context& ctx, const types::SignalAddress& address, const SessionRecord& record) {
  std::string addr = address.String();
  if (auto* cache = GetSessionCache(ctx, this)) {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->entries[addr] = CachedSession{true, true, record};
    return Ok();
  }
  auto raw = record.Serialize();
  if (!raw) return Fail(Errorf("failed to store session with %s: %w", addr, raw.error()));
  if (auto st = Sessions->PutSession(ctx, addr, *raw); !st) {
    return Fail(Errorf("failed to store session with %s: %w", addr, st.error()));
  }
  return Ok();
}

Result<bool> Device::ContainsSession(const Context& ctx, const types::SignalAddress& address) {
  std::string addr = address.String();
  auto has = Sessions->HasSession(ctx, addr);
  if (!has) return Fail(Errorf("failed to check if store has session for %s: %w", addr, has.error()));
  return *has;
}

Status Device::StoreSenderKey(const Context& ctx, const SenderKeyName& name, const SenderKeyRecord& record) {
  std::string sender = name.Sender.String();
  auto raw = record.Serialize();
  if (!raw) return Fail(Errorf("failed to store sender key from %s for %s: %w", sender, name.GroupID, raw.error()));
  if (auto st = SenderKeys->PutSenderKey(ctx, name.GroupID, sender, *raw); !st) {
    return Fail(Errorf("failed to store sender key from %s for %s: %w", sender, name.GroupID, st.error()));
  }
  return Ok();
}

Result<SenderKeyRecord> Device::LoadSenderKey(const Context& ctx, const SenderKeyName& name) {
  std::string sender = name.Sender.String();
  auto raw = SenderKeys->GetSenderKey(ctx, name.GroupID, sender);
  if (!raw) return Fail(Errorf("failed to load sender key from %s for %s: %w", sender, name.GroupID, raw.error()));
  if (raw->empty()) return SenderKeyRecord::New();
  auto record = SenderKeyRecord::Deserialize(*raw);
  if (!record) {
    return Fail(Errorf("failed to deserialize sender key from %s for %s: %w", sender, name.GroupID, record.error()));
  }
  return std::move(*record);
}

Result<std::pair<std::map<std::string, bool>, Context>> Device::WithCachedSessions(
    const Context& ctx, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::pair<std::map<std::string, bool>, Context>({}, ctx);
  auto sessions = Sessions->GetManySessions(ctx, addresses);
  if (!sessions) return Fail(Errorf("failed to prefetch sessions: %w", sessions.error()));
  auto cache = std::make_shared<SessionCache>();
  cache->owner = this;
  std::map<std::string, bool> found;
  for (auto& [addr, raw] : *sessions) {
    auto record = raw.empty() ? SessionRecord::New() : SessionRecord::Deserialize(raw);
    if (!record) {
      if (Log) Log->Warnf("Failed to deserialize session (address %s): %v", addr, record.error());
      continue;
    }
    bool has = !raw.empty();
    cache->entries.emplace(addr, CachedSession{false, has, std::move(*record)});
    found[addr] = has;
  }
  return std::pair<std::map<std::string, bool>, Context>(std::move(found),
                                                         WithValue(ctx, &kSessionCacheKey, std::move(cache)));
}

Status Device::PutCachedSessions(const Context& ctx) {
  auto* cache = GetSessionCache(ctx, this);
  if (cache == nullptr) return Ok();
  std::unique_lock<std::shared_mutex> lk(cache->mu);
  std::map<std::string, Bytes> dirty;
  for (const auto& [addr, entry] : cache->entries) {
    if (!entry.Dirty) continue;
    auto raw = entry.Record.Serialize();
    if (!raw) return Fail(Errorf("failed to store cached sessions: %w", raw.error()));
    dirty.emplace(addr, std::move(*raw));
  }
  if (!dirty.empty()) {
    if (auto st = Sessions->PutManySessions(ctx, dirty); !st) {
      return Fail(Errorf("failed to store cached sessions: %w", st.error()));
    }
  }
  cache->entries.clear();
  return Ok();
}

void FormatTo(std::string& out, const Device& d, const FormatSpec& spec) {
  auto g = d.LockFields();
  FieldWriter(out, spec, Device::kTypeName)
      .Field("ID", d.ID)
      .Field("LID", d.LID)
      .Field("NoiseKey", Redacted{})
      .Field("IdentityKey", Redacted{})
      .Field("SignedPreKey", Redacted{})
      .Field("RegistrationID", d.RegistrationID)
      .Field("AdvSecretKey", Redacted{})
      .Field("Platform", d.Platform)
      .Field("BusinessName", d.BusinessName)
      .Field("PushName", d.PushName)
      .Field("Initialized", static_cast<bool>(d.Initialized))
      .Field("Deleted", static_cast<bool>(d.Deleted))
      .Done();
}

}  // namespace kestrel::store
