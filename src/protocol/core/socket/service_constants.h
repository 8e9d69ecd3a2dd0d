// Fixed values of the WhatsApp web service and of the transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel::socket {

inline constexpr std::string_view kDefaultEndpoint = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kDefaultOrigin = "https://web.whatsapp.com";
// Curve25519 key that signs the intermediate certificate of the service.
inline constexpr std::string_view kDefaultRootKeyHex =
    "142375574d0a587166aae71ebe516437c4a28b73e3695c6ce1f7f9545da8ee6b";
inline constexpr std::string_view kDefaultMediaBaseURL = "https://mmg.whatsapp.net";

// "WA", then the protocol version 6 and the dictionary version 3.
inline constexpr std::array<uint8_t, 4> kConnHeader = {0x57, 0x41, 0x06, 0x03};

inline constexpr size_t kFrameLengthSize = 3;
inline constexpr size_t kFrameMaxSize = size_t{1} << 24;  // payloads of this size or more are refused
inline constexpr size_t kWebsocketReadLimit = kFrameMaxSize + 1;

// Exactly 32 bytes, so it is used as the initial hash unhashed.
inline constexpr std::string_view kNoiseProtocolName{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

struct ClientVersion {
  uint32_t primary;
  uint32_t secondary;
  uint32_t tertiary;
};
inline constexpr ClientVersion kClientVersion = {2, 3000, 1054751086};

}  // namespace kestrel::socket
