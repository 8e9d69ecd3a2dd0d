#include "protocol/core/types/jid.h"

#include <charconv>
#include <limits>
#include <map>
#include <string>

namespace kestrel::types {
namespace {

// Same contract as a decimal integer parse: optional sign, digits, 64-bit range.
Result<long long> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != end ||
      (!text.empty() && text.front() == '+' && !digits.empty() && digits.front() == '-')) {
    return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.Atoi: parsing %q: value out of range", text));
  }
  return value;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

Status ParseDevice(std::string_view text, JID& out) {
  auto n = ParseDecimal(text);
  if (!n) return Fail(Errorf("failed to parse device from JID: %w", n.error()));
  out.Device = static_cast<uint16_t>(*n);
  return Ok();
}

const Error& ErrDots() {
  static const Error e = Error::New("unexpected number of dots in JID");
  return e;
}
const Error& ErrColons() {
  static const Error e = Error::New("unexpected number of colons in JID");
  return e;
}

}  // namespace

std::string SignalAddress::String() const { return Name + ":" + std::to_string(DeviceID); }

void FormatTo(std::string& out, const SignalAddress& a, const FormatSpec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    FieldWriter(out, spec, SignalAddress::kTypeName).Field("Name", a.Name).Field("DeviceID", a.DeviceID).Done();
    return;
  }
  fmtdetail::FormatString(out, a.String(), spec);
}

std::string JID::String() const {
  if (Server.empty()) return {};
  if (RawAgent != 0) {
    return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
  }
  if (Device != 0) return User + ":" + std::to_string(Device) + "@" + Server;
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const {
  return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
}

JID JID::ToNonAD() const { return JID(User, 0, 0, Integrator, Server); }

uint8_t JID::ActualAgent() const {
  if (Server == kDefaultUserServer) return kDefaultUserAgent;
  if (Server == kHiddenUserServer) return kHiddenUserAgent;
  if (Server == kHostedServer) return kHostedAgent;
  if (Server == kHostedLIDServer) return kHostedLIDAgent;
  return RawAgent;
}

bool JID::IsBroadcastList() const { return Server == kBroadcastServer && User != "status"; }

bool JID::IsBot() const {
  return (Server == kDefaultUserServer && Device == 0 && IsBotPhoneNumber(User)) || Server == kBotServer;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return User + "_" + std::to_string(agent);
}

types::SignalAddress JID::SignalAddress() const { return types::SignalAddress{SignalAddressUser(), Device}; }

Bytes JID::MarshalText() const { return ToBytes(String()); }

Status JID::UnmarshalText(ByteView text) { return ScanText(AsText(text)); }

std::optional<std::string> JID::Value() const {
  if (IsZero()) return std::nullopt;
  return String();
}

Status JID::ScanText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed) return Fail(parsed.error());
  *this = std::move(*parsed);
  return Ok();
}

void FormatTo(std::string& out, const JID& jid, const FormatSpec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    FieldWriter(out, spec, JID::kTypeName)
        .Field("User", jid.User)
        .Field("RawAgent", jid.RawAgent)
        .Field("Device", jid.Device)
        .Field("Integrator", jid.Integrator)
        .Field("Server", jid.Server)
        .Done();
    return;
  }
  fmtdetail::FormatString(out, jid.String(), spec);
}

JID NewJID(std::string_view user, std::string_view server) { return JID(std::string(user), std::string(server)); }

JID NewADJID(std::string_view user, uint8_t agent, uint16_t device) {
  JID j;
  j.User = std::string(user);
  j.Device = device;
  switch (agent) {
    case kDefaultUserAgent:
      j.Server = std::string(kDefaultUserServer);
      break;
    case kHiddenUserAgent:
      j.Server = std::string(kHiddenUserServer);
      break;
    case kHostedAgent:
      j.Server = std::string(kHostedServer);
      break;
    case kHostedLIDAgent:
      j.Server = std::string(kHostedLIDServer);
      break;
    default:
      j.Server = std::string(kDefaultUserServer);
      j.RawAgent = agent;
  }
  return j;
}

Status ParseJIDInto(std::string_view text, JID& out) {
  out = JID();
  auto parts = Split(text, '@');
  if (parts.size() == 1) {
    out.Server = std::string(text);
    return Ok();
  }
  out.User = std::string(parts[0]);
  out.Server = std::string(parts[1]);
  if (out.User.find('.') != std::string::npos) {
    auto dot = Split(parts[0], '.');
    if (dot.size() != 2) return Fail(ErrDots());
    out.User = std::string(dot[0]);
    auto colon = Split(dot[1], ':');
    if (colon.size() > 2) return Fail(ErrColons());
    auto agent = ParseDecimal(colon[0]);
    if (!agent) return Fail(Errorf("failed to parse device from JID: %w", agent.error()));
    out.RawAgent = static_cast<uint8_t>(*agent);
    if (colon.size() == 2) return ParseDevice(colon[1], out);
  } else if (out.User.find(':') != std::string::npos) {
    auto colon = Split(parts[0], ':');
    if (colon.size() != 2) return Fail(ErrColons());
    out.User = std::string(colon[0]);
    return ParseDevice(colon[1], out);
  }
  return Ok();
}

Result<JID> ParseJID(std::string_view text) {
  JID out;
  auto st = ParseJIDInto(text, out);
  if (!st) return Fail(st.error());
  return out;
}

const JID kEmptyJID;
const JID kServerJID("", std::string(kDefaultUserServer));
const JID kGroupServerJID("", std::string(kGroupServer));
const JID kBroadcastServerJID("", std::string(kBroadcastServer));
const JID kStatusBroadcastJID("status", std::string(kBroadcastServer));
const JID kLegacyUserServerJID("", std::string(kLegacyUserServer));
const JID kNewsletterServerJID("", std::string(kNewsletterServer));
const JID kPSAJID("0", std::string(kDefaultUserServer));
const JID kMetaAIJID("1807055946647697", std::string(kBotServer));
const JID kNewMetaAIJID("2942131436135992", std::string(kBotServer));

}  // namespace kestrel::types

size_t std::hash<kestrel::types::JID>::operator()(const kestrel::types::JID& j) const noexcept {
  size_t h = std::hash<std::string>{}(j.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(j.RawAgent);
  mix(j.Device);
  mix(j.Integrator);
  mix(std::hash<std::string>{}(j.Server));
  return h;
}

size_t std::hash<kestrel::types::SignalAddress>::operator()(const kestrel::types::SignalAddress& a) const noexcept {
  return std::hash<std::string>{}(a.Name) ^ (static_cast<size_t>(a.DeviceID) * 0x9e3779b97f4a7c15ULL);
}
