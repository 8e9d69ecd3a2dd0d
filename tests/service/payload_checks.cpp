/*
 * Parses an encoded client payload and compares its fields with fixed expected values, gathering
 * every mismatch as text instead of stopping at the first. CheckClientPayload runs the checks
 * common to both kinds, then picks registration or login by whether field 19 is present. The
 * extracted values and the problems go into one PayloadReport, so a caller should look at problems
 * before relying on the values.
 */
#include "tests/service/payload_checks.h"

#include <optional>

#include "base/format.h"
#include "tests/service/sim_crypto.h"
#include "tests/service/wire.h"

namespace kestrel::sim {
namespace {

// Appends to a list owned by the caller, which must outlive the checker. A failed check is only
// recorded, so the checks after it still run.
class Checker {
 public:
  explicit Checker(std::vector<std::string>& problems) : problems_(problems) {}

  void Varint(const WireMessage& m, std::string_view where, uint32_t field, uint64_t want) {
    auto v = m.Varint(field);
    if (!v) {
      problems_.push_back(Sprintf("%s field %d missing", where, field));
    } else if (*v != want) {
      problems_.push_back(Sprintf("%s field %d is %d, want %d", where, field, *v, want));
    }
  }
  void Text(const WireMessage& m, std::string_view where, uint32_t field, std::string_view want) {
    auto v = m.Text(field);
    if (!v) {
      problems_.push_back(Sprintf("%s field %d missing", where, field));
    } else if (*v != want) {
      problems_.push_back(Sprintf("%s field %d is %q, want %q", where, field, *v, want));
    }
  }
  // Returns the bytes only when the size is exactly as wanted, so callers may index or compare
  // them without another length check.
  std::optional<Bytes> Length(const WireMessage& m, std::string_view where, uint32_t field, size_t want) {
    auto v = m.BytesOf(field);
    if (!v) {
      problems_.push_back(Sprintf("%s field %d missing", where, field));
      return std::nullopt;
    }
    if (v->size() != want) {
      problems_.push_back(Sprintf("%s field %d has %d bytes, want %d", where, field, v->size(), want));
      return std::nullopt;
    }
    return v;
  }
  void Absent(const WireMessage& m, std::string_view where, uint32_t field) {
    if (m.Has(field)) problems_.push_back(Sprintf("%s field %d must be absent", where, field));
  }
  void Problem(std::string text) { problems_.push_back(std::move(text)); }

 private:
  std::vector<std::string>& problems_;
};

// The first byte ends up highest: 01 02 03 gives 0x010203, or 66051. The callers pass 3 or 4
// bytes, which fit in the 32-bit result.
uint32_t BigEndian(const Bytes& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

void CheckBase(const WireMessage& p, Checker& c) {
  auto ua = p.Sub(5);
  if (!ua) {
    c.Problem("userAgent (5) missing");
  } else {
    c.Varint(*ua, "userAgent", 1, 14);
    auto version = ua->Sub(2);
    if (!version) {
      c.Problem("userAgent.appVersion (2) missing");
    } else {
      c.Varint(*version, "appVersion", 1, 2);
      c.Varint(*version, "appVersion", 2, 3000);
      c.Varint(*version, "appVersion", 3, 1054751086);
    }
    c.Text(*ua, "userAgent", 3, "000");
    c.Text(*ua, "userAgent", 4, "000");
    c.Text(*ua, "userAgent", 5, "0.1");
    c.Text(*ua, "userAgent", 6, "");
    c.Text(*ua, "userAgent", 7, "Desktop");
    c.Text(*ua, "userAgent", 8, "0.1");
    c.Varint(*ua, "userAgent", 10, 0);
    c.Text(*ua, "userAgent", 11, "en");
    c.Text(*ua, "userAgent", 12, "US");
  }
  auto web = p.Sub(6);
  if (!web) {
    c.Problem("webInfo (6) missing");
  } else {
    c.Varint(*web, "webInfo", 4, 0);
    // Together with the check above, this requires field 4 to be the sole entry.
    if (web->fields().size() != 1) c.Problem("webInfo carries more than webSubPlatform");
  }
  c.Varint(p, "payload", 12, 1);
  c.Varint(p, "payload", 13, 1);
}

void CheckRegistration(const WireMessage& p, Checker& c, PayloadReport& r) {
  c.Varint(p, "registration", 3, 0);
  c.Varint(p, "registration", 33, 0);
  c.Absent(p, "registration", 1);
  c.Absent(p, "registration", 18);
  auto reg = p.Sub(19);
  if (!reg) {
    c.Problem("devicePairingData (19) unreadable");
    return;
  }
  if (auto id = c.Length(*reg, "devicePairingData", 1, 4)) r.registration_id = BigEndian(*id);
  // Length has already ensured one byte, so reading index 0 is in bounds.
  if (auto type = c.Length(*reg, "devicePairingData", 2, 1); type && (*type)[0] != 5) {
    c.Problem(Sprintf("eKeytype is %d, want 5", (*type)[0]));
  }
  auto ident = c.Length(*reg, "devicePairingData", 3, 32);
  if (auto id = c.Length(*reg, "devicePairingData", 4, 3)) r.signed_prekey_id = BigEndian(*id);
  auto skey = c.Length(*reg, "devicePairingData", 5, 32);
  auto sig = c.Length(*reg, "devicePairingData", 6, 64);
  if (ident) r.identity_key = *ident;
  if (skey) r.signed_prekey = *skey;
  // Verification needs all three parts; if one is absent or has the wrong size, Length has already
  // recorded that problem. The signature covers 33 bytes, the type byte 0x05 followed by the
  // 32-byte key, not the bare key.
  if (ident && skey && sig) {
    Bytes signed_message = Concat({Bytes{0x05}, *skey});
    if (!CurveVerify(*ident, signed_message, *sig)) c.Problem("signed prekey signature does not verify");
  }
  if (auto hash = c.Length(*reg, "devicePairingData", 7, 16)) {
    // The string joins the same three numbers that CheckBase expects in appVersion (2, 3000,
    // 1054751086), so the two places have to change together.
    auto want = Md5Of(AsBytes("2.3000.1054751086"));
    if (!std::equal(want.begin(), want.end(), hash->begin())) c.Problem("buildHash is not the MD5 of the version");
  }
  auto props = reg->Sub(8);
  if (!props) {
    c.Problem("deviceProps (8) unreadable");
  } else {
    if (auto os = props->Text(1)) {
      r.device_os = *os;
    } else {
      c.Problem("deviceProps.os (1) missing");
    }
    // A missing history config is not a problem; the list then simply stays empty.
    if (auto history = props->Sub(5)) {
      for (const auto& f : history->fields()) r.history_sync_fields.push_back(f.number);
    }
  }
}

// A missing username or device is recorded as a problem and reported as 0, so 0 in the report can
// mean absent.
void CheckLogin(const WireMessage& p, Checker& c, PayloadReport& r) {
  auto user = p.Varint(1);
  if (!user || *user == 0) c.Problem("login username (1) missing or zero");
  r.username = user.value_or(0);
  auto device = p.Varint(18);
  if (!device) c.Problem("login device (18) missing");
  r.device = static_cast<uint32_t>(device.value_or(0));
  c.Varint(p, "login", 3, 1);
  c.Varint(p, "login", 33, 1);
  c.Varint(p, "login", 41, 1);
  c.Varint(p, "login", 24, 1);
  c.Absent(p, "login", 19);
}

}  // namespace

PayloadReport CheckClientPayload(ByteView payload) {
  PayloadReport r;
  Checker c(r.problems);
  auto p = WireMessage::Parse(payload);
  if (!p) {
    // The kind stays kUnreadable here, and no field checks run.
    c.Problem(Sprintf("payload unreadable: %v", p.error()));
    return r;
  }
  CheckBase(*p, c);
  if (p->Has(19)) {
    // The kind is set before the checks, so a payload with problems still reports which sort it
    // is.
    r.kind = PayloadReport::Kind::kRegistration;
    CheckRegistration(*p, c, r);
  } else {
    r.kind = PayloadReport::Kind::kLogin;
    CheckLogin(*p, c, r);
  }
  return r;
}

}  // namespace kestrel::sim
