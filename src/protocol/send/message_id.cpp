/*
 * Builds message IDs from the clock and fresh random bytes, and returns the error instead of an ID
 * when the random source or the hash fails.
 */
#include "protocol/send/message_id.h"

#include <array>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace kestrel::send {

Result<std::string> GenerateMessageID(std::chrono::system_clock::time_point now, const std::optional<types::JID>& own) {
  const auto secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  Bytes buf;
  buf.reserve(8 + 32 + 16);
  // Most significant byte first: 0x65000000 seconds gives 00 00 00 00 65 00 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<uint8_t>(secs >> shift));
  if (own && !own->IsZero()) {
    const std::string suffix = own->User + "@c.us";
    buf.insert(buf.end(), suffix.begin(), suffix.end());
  }
  std::array<uint8_t, 16> random{};
  if (auto st = crypto::FillRandom(random); !st) return Fail(st.error());
  buf.insert(buf.end(), random.begin(), random.end());
  auto hash = crypto::Sha256(buf);
  if (!hash) return Fail(hash.error());
  // Nine bytes become 18 hex digits, so the ID has 22 characters.
  return "3EB0" + HexEncodeUpper(ByteView(hash->data(), 9));
}

Result<std::string> GenerateMessengerMessageID(std::chrono::system_clock::time_point now) {
  const auto ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::array<uint8_t, 4> random{};
  if (auto st = crypto::FillRandom(random); !st) return Fail(st.error());
  const uint32_t r = (uint32_t{random[0]} << 24) | (uint32_t{random[1]} << 16) | (uint32_t{random[2]} << 8) | random[3];
  // The mask keeps the low 22 of the 32 random bits. For ms = 1 the ID lies between 4194304 and
  // 8388607, so a later millisecond gives a larger number.
  return std::to_string((ms << 22) | (r & ((1u << 22) - 1)));
}

}  // namespace kestrel::send
