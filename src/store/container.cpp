#include "store/container.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "store/sql_store.h"
#include "store/upgrades.h"

namespace kestrel::store {

namespace {

constexpr std::string_view kSelectDevice =
    "SELECT jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, "
    "business_name, push_name, facebook_uuid, lid_migration_ts, companion_meta_nonce FROM kestrel_device";

constexpr std::string_view kInsertDevice = R"(
	INSERT INTO kestrel_device (jid, lid, registration_id, noise_key, identity_key,
	                            signed_pre_key, signed_pre_key_id, signed_pre_key_sig,
	                            adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig,
	                            platform, business_name, push_name, facebook_uuid, lid_migration_ts, companion_meta_nonce)
	VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)
	ON CONFLICT (jid) DO UPDATE
	    SET lid=excluded.lid,
	        platform=excluded.platform,
	        business_name=excluded.business_name,
	        push_name=excluded.push_name,
	        lid_migration_ts=excluded.lid_migration_ts,
	        companion_meta_nonce=excluded.companion_meta_nonce
)";

void FillRandomOrDie(uint8_t* out, size_t n) {
  if (!crypto::FillRandom(std::span<uint8_t>(out, n))) {
    std::fputs("kestrel: secure random source failed\n", stderr);
    std::abort();
  }
}

bool IsZeroUUID(const UUID& u) {
  return std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
}

std::string FormatUUID(const UUID& u) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

// Accepts the text forms a uuid column may hold (with or without dashes,
// braces or a urn prefix) and the 16-byte binary form.
Result<UUID> ParseUUID(const Value& v) {
  UUID out{};
  if (auto* b = std::get_if<Bytes>(&v.storage()); b != nullptr && b->size() == 16) {
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  std::string text;
  if (auto* s = std::get_if<std::string>(&v.storage())) {
    text = *s;
  } else if (auto* b = std::get_if<Bytes>(&v.storage())) {
    text.assign(b->begin(), b->end());
  } else {
    return Fail(Error::New("unsupported type for scanning UUID"));
  }
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  for (size_t i = 0; i < t.size(); i++) {
    if (t.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (t[i] != '-') return Fail(Error::New("invalid UUID format"));
      continue;
    }
    hex += t[i];
  }
  if (hex.size() != 32) return Fail(Error::New("invalid UUID length: " + std::to_string(t.size())));
  for (size_t i = 0; i < 16; i++) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

Result<store::Dialect> ParseDialect(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("postgres") || lower == "pgx") return Dialect::kPostgres;
  if (lower.starts_with("sqlite") || lower.starts_with("litestream")) return Dialect::kSQLite;
  return Fail(Errorf("unknown dialect '%s'", lower));
}

Container::Container(DatabasePtr db, store::Dialect dialect, LoggerPtr log)
    : db_(std::move(db)),
      dialect_(dialect),
      log_(log ? std::move(log) : NewNoopLogger()),
      lid_map_(std::make_shared<CachedLIDMap>(db_, dialect, log_)),
      clock_(RealClock()) {}

Result<std::shared_ptr<Container>> Container::NewWithDB(DatabasePtr db, std::string_view dialect, LoggerPtr log) {
  auto d = ParseDialect(dialect);
  if (!d) return Fail(d.error());
  if (!db) return Fail(Error::New("no database handle"));
  return std::shared_ptr<Container>(new Container(std::move(db), *d, std::move(log)));
}

Status Container::Upgrade(const Context& ctx) {
  if (dialect_ == Dialect::kSQLite) {
    auto row = db_->QueryRow(ctx, "PRAGMA foreign_keys");
    bool enabled = false;
    if (!row) return Fail(Errorf("failed to check if foreign keys are enabled: %w", row.error()));
    if (auto st = row->Scan(enabled); !st) {
      return Fail(Errorf("failed to check if foreign keys are enabled: %w", st.error()));
    }
    if (!enabled) return Fail(Error::New("foreign keys are not enabled"));
  }
  return RunUpgrades(ctx, *db_, kVersionTable, *log_);
}

std::shared_ptr<Device> Container::NewDevice() {
  auto device = std::make_shared<Device>(shared_from_this(), lid_map_);
  device->Log = log_;
  device->NoiseKey = NewKeyPair();
  device->IdentityKey = NewKeyPair();
  uint8_t reg[4];
  FillRandomOrDie(reg, sizeof(reg));
  device->RegistrationID = (uint32_t{reg[0]} << 24) | (uint32_t{reg[1]} << 16) | (uint32_t{reg[2]} << 8) | reg[3];
  device->AdvSecretKey.resize(32);
  FillRandomOrDie(device->AdvSecretKey.data(), device->AdvSecretKey.size());
  auto spk = device->IdentityKey.CreateSignedPreKey(1);
  if (!spk) {
    std::fputs("kestrel: failed to sign the signed prekey\n", stderr);
    std::abort();
  }
  device->SignedPreKey = std::move(*spk);
  return device;
}

Result<std::shared_ptr<Device>> Container::ScanDevice(Row& row) {
  std::string jid_text;
  std::optional<std::string> lid_text;
  int64_t registration_id = 0;
  Bytes noise_key, identity_key, signed_pre_key, signed_pre_key_sig;
  uint32_t signed_pre_key_id = 0;
  Bytes adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig;
  std::string platform, business_name, push_name, companion_meta_nonce;
  int64_t lid_migration_ts = 0;
  Value uuid_value;
  auto st = row.Scan(jid_text, lid_text, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id,
                     signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig,
                     platform, business_name, push_name, uuid_value, lid_migration_ts, companion_meta_nonce);
  UUID facebook_uuid{};
  if (st && !uuid_value.IsNull()) {
    auto parsed = ParseUUID(uuid_value);
    if (!parsed) {
      st = Fail(parsed.error());
    } else {
      facebook_uuid = *parsed;
    }
  }
  types::JID jid;
  if (st) st = jid.ScanText(jid_text);
  types::JID lid;
  if (st && lid_text && !lid_text->empty()) st = lid.ScanText(*lid_text);
  if (st && (registration_id < 0 || registration_id > 0xFFFFFFFFLL))
    st = Fail(Error::New("registration id out of range"));
  if (!st) return Fail(Errorf("failed to scan session: %w", st.error()));
  if (noise_key.size() != 32 || identity_key.size() != 32 || signed_pre_key.size() != 32 ||
      signed_pre_key_sig.size() != 64) {
    return Fail(kErrInvalidLength);
  }

  auto device = std::make_shared<Device>(shared_from_this(), lid_map_);
  device->Log = log_;
  auto noise = NewKeyPairFromPrivateKey(noise_key);
  auto identity = NewKeyPairFromPrivateKey(identity_key);
  auto spk = NewKeyPairFromPrivateKey(signed_pre_key);
  if (!noise) return Fail(noise.error());
  if (!identity) return Fail(identity.error());
  if (!spk) return Fail(spk.error());
  device->NoiseKey = *noise;
  device->IdentityKey = *identity;
  device->SignedPreKey.KeyPair = *spk;
  device->SignedPreKey.KeyID = signed_pre_key_id;
  Signature64 sig;
  std::copy(signed_pre_key_sig.begin(), signed_pre_key_sig.end(), sig.begin());
  device->SignedPreKey.Signature = sig;
  device->RegistrationID = static_cast<uint32_t>(registration_id);
  device->AdvSecretKey = std::move(adv_key);
  device->ID = jid;
  device->LID = lid;
  device->Account.set_details(std::string(adv_details.begin(), adv_details.end()));
  device->Account.set_accountsignature(std::string(adv_account_sig.begin(), adv_account_sig.end()));
  device->Account.set_accountsignaturekey(std::string(adv_account_sig_key.begin(), adv_account_sig_key.end()));
  device->Account.set_devicesignature(std::string(adv_device_sig.begin(), adv_device_sig.end()));
  device->Platform = std::move(platform);
  device->BusinessName = std::move(business_name);
  device->PushName = std::move(push_name);
  device->FacebookUUID = facebook_uuid;
  device->LIDMigrationTimestamp = lid_migration_ts;
  device->CompanionMetaNonce = std::move(companion_meta_nonce);
  Initialize(*device);
  return device;
}

Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const Context& ctx) {
  auto rows = db_->Query(ctx, kSelectDevice);
  if (!rows) return Fail(rows.error());
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(rows->rows.size());
  for (auto& row : rows->rows) {
    auto device = ScanDevice(row);
    if (!device) return Fail(device.error());
    out.push_back(std::move(*device));
  }
  return out;
}

Result<std::shared_ptr<Device>> Container::GetDevice(const Context& ctx, const types::JID& jid) {
  auto rows = db_->Query(ctx, std::string(kSelectDevice) + " WHERE jid=$1", {jid.String()});
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return std::shared_ptr<Device>();
  return ScanDevice(rows->rows.front());
}

void Container::Initialize(Device& device) {
  device.BindSessionSpecificStores(
      std::make_shared<SQLStore>(shared_from_this(), device.ID ? device.ID->String() : std::string()));
  device.Initialized = true;
}

Status Container::PutDevice(const Context& ctx, Device& device) {
  if (!device.ID) return Fail(kErrDeviceIDMustBeSet);
  const auto& spk_sig = device.SignedPreKey.Signature;
  Bytes sig = spk_sig ? Bytes(spk_sig->begin(), spk_sig->end()) : Bytes();
  std::optional<std::string> uuid;
  if (!IsZeroUUID(device.FacebookUUID)) uuid = FormatUUID(device.FacebookUUID);
  auto result = db_->Exec(
      ctx, kInsertDevice,
      {device.ID->String(), device.LID.Value(), int64_t{device.RegistrationID}, ByteView(device.NoiseKey.Priv),
       ByteView(device.IdentityKey.Priv), ByteView(device.SignedPreKey.KeyPair.Priv), device.SignedPreKey.KeyID,
       std::move(sig), ByteView(device.AdvSecretKey), AsBytes(device.Account.details()),
       AsBytes(device.Account.accountsignature()), AsBytes(device.Account.accountsignaturekey()),
       AsBytes(device.Account.devicesignature()), device.Platform, device.BusinessName, device.PushName,
       std::move(uuid), device.LIDMigrationTimestamp, device.CompanionMetaNonce});
  if (!result) return Fail(result.error());
  // Bound only once the row exists: the SQL stores are fixed to this JID for good.
  if (!device.Initialized) Initialize(device);
  return Ok();
}

Status Container::DeleteDevice(const Context& ctx, const Device& device) {
  if (!device.ID) return Fail(kErrDeviceIDMustBeSet);
  auto result = db_->Exec(ctx, "DELETE FROM kestrel_device WHERE jid=$1", {device.ID->String()});
  if (!result) return Fail(result.error());
  return Ok();
}

Status Container::Close() {
  if (!db_) return Ok();
  return db_->Close();
}

}  // namespace kestrel::store
