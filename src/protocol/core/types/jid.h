// WhatsApp addresses: user, agent, device, integrator and server, with the
// text form, the AD form and the Signal address form.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrel::types {

// Servers (the domain part of an address).
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kLegacyUserServer = "c.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kHiddenUserServer = "lid";
inline constexpr std::string_view kMessengerServer = "msgr";
inline constexpr std::string_view kInteropServer = "interop";
inline constexpr std::string_view kNewsletterServer = "newsletter";
inline constexpr std::string_view kHostedServer = "hosted";
inline constexpr std::string_view kHostedLIDServer = "hosted.lid";
inline constexpr std::string_view kBotServer = "bot";
inline constexpr std::string_view kCallServer = "call";

// Agent numbers that go with the servers that have a fixed one.
inline constexpr uint8_t kDefaultUserAgent = 0;
inline constexpr uint8_t kHiddenUserAgent = 1;
inline constexpr uint8_t kHostedAgent = 128;
inline constexpr uint8_t kHostedLIDAgent = 129;

// The name and device under which Signal sessions and identities are kept.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;

  // "name:device", the key form used by the stores.
  std::string String() const;

  friend bool operator==(const SignalAddress&, const SignalAddress&) = default;
  static constexpr std::string_view kTypeName = "types.SignalAddress";
};
void FormatTo(std::string& out, const SignalAddress& a, const FormatSpec& spec);

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  JID() = default;
  JID(std::string user, std::string server) : User(std::move(user)), Server(std::move(server)) {}
  JID(std::string user, uint8_t raw_agent, uint16_t device, uint16_t integrator, std::string server)
      : User(std::move(user)), RawAgent(raw_agent), Device(device), Integrator(integrator), Server(std::move(server)) {}

  // Text form: "", "server", "user@server", "user:device@server" or "user.agent:device@server".
  std::string String() const;
  // Always "user.agent:device@server".
  std::string ADString() const;
  // Same address without agent and device (user, server and integrator kept).
  JID ToNonAD() const;
  // Agent number from the server table; RawAgent for servers without a fixed one.
  uint8_t ActualAgent() const;
  bool IsZero() const { return Server.empty(); }
  bool IsEmpty() const { return Server.empty(); }
  bool IsBroadcastList() const;
  bool IsBot() const;
  // "user" for agent 0, else "user_agent".
  std::string SignalAddressUser() const;
  types::SignalAddress SignalAddress() const;

  // Text marshalling: the bytes of String(); UnmarshalText leaves *this unchanged on error.
  Bytes MarshalText() const;
  Status UnmarshalText(ByteView text);

  // Database binding: the text form, or nothing (SQL NULL) for the zero JID.
  std::optional<std::string> Value() const;
  // Scan from a database value: nothing/NULL leaves the JID unchanged, text or
  // bytes are parsed, anything else fails with "unsupported type %T for scanning JID".
  template <class T>
  Status Scan(const T& value);
  Status ScanText(std::string_view text);

  friend bool operator==(const JID&, const JID&) = default;
  friend std::strong_ordering operator<=>(const JID&, const JID&) = default;

  static constexpr std::string_view kTypeName = "types.JID";
};

// %v and %s print the text form; %#v the fields.
void FormatTo(std::string& out, const JID& jid, const FormatSpec& spec);

// A new user or server-only address: NewJID("123", kDefaultUserServer).
JID NewJID(std::string_view user, std::string_view server);
// An AD address from agent and device: agent 1 gives "lid", 128 "hosted", 129
// "hosted.lid", 0 "s.whatsapp.net"; any other agent stays in RawAgent on "s.whatsapp.net".
JID NewADJID(std::string_view user, uint8_t agent, uint16_t device);

// Parses the text form. On failure the error is returned; ParseJIDInto also
// keeps the fields filled before the failure.
Result<JID> ParseJID(std::string_view text);
Status ParseJIDInto(std::string_view text, JID& out);

// Well-known addresses.
extern const JID kEmptyJID;
extern const JID kServerJID;            // s.whatsapp.net
extern const JID kGroupServerJID;       // g.us
extern const JID kBroadcastServerJID;   // broadcast
extern const JID kStatusBroadcastJID;   // status@broadcast
extern const JID kLegacyUserServerJID;  // c.us
extern const JID kNewsletterServerJID;  // newsletter
extern const JID kPSAJID;               // 0@s.whatsapp.net
extern const JID kMetaAIJID;            // 1807055946647697@bot
extern const JID kNewMetaAIJID;         // 2942131436135992@bot

// The bot-number pattern "^1313555\d{4}$|^131655500\d{2}$" over the whole user part.
bool IsBotPhoneNumber(std::string_view user);
// The phone-number address of a bot address ("bot" server), if the map knows it.
std::optional<JID> BotJIDToPN(const JID& bot);
// The fixed bot address map (bot user on "bot" -> phone-number user on "s.whatsapp.net").
std::span<const std::pair<std::string_view, std::string_view>> BotJIDMapEntries();

template <class T>
Status JID::Scan(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t> ||
                std::is_same_v<D, std::monostate>) {
    return Ok();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return ScanText(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const D&, ByteView>) {
    return ScanText(AsText(ByteView(value)));
  } else {
    return Fail(Errorf("unsupported type %T for scanning JID", value));
  }
}

}  // namespace kestrel::types

template <>
struct std::hash<kestrel::types::JID> {
  size_t operator()(const kestrel::types::JID& j) const noexcept;
};
template <>
struct std::hash<kestrel::types::SignalAddress> {
  size_t operator()(const kestrel::types::SignalAddress& a) const noexcept;
};
