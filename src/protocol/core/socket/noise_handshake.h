// The symmetric state of the Noise XX handshake (Curve25519, AES-256-GCM, SHA-256).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "protocol/core/socket/gcmutil.h"
#include "protocol/core/socket/noise_socket.h"

namespace kestrel::socket {

class NoiseHandshake {
 public:
  static constexpr std::string_view kTypeName = "*socket.NoiseHandshake";

  Status Start(std::string_view pattern, ByteView header);
  Status Authenticate(ByteView data);
  Result<Bytes> Encrypt(ByteView plaintext);
  // On failure the hash stays as it was.
  Result<Bytes> Decrypt(ByteView ciphertext);
  Status MixSharedSecretIntoKey(ByteView priv, ByteView pub);
  Status MixIntoKey(ByteView data);
  // The two transport keys: write first, then read.
  Result<TransportKeys> FinishKeys() const;
  // Derives the transport keys and starts the encrypted socket on fs.
  Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler on_frame,
                                              NoiseDisconnectHandler on_disconnect, LoggerPtr log);

  ByteView hash() const { return hash_; }

 private:
  uint32_t PostIncrementCounter() { return counter_++; }

  std::array<uint8_t, 32> hash_{};
  std::array<uint8_t, 32> salt_{};
  gcmutil::Cipher key_;
  uint32_t counter_ = 0;
};

// HKDF-SHA256 of data with salt, no info, split into two 32-byte keys.
Result<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> ExtractAndExpand(ByteView salt, ByteView data);

void FormatTo(std::string& out, const NoiseHandshake&, const FormatSpec& spec);

}  // namespace kestrel::socket
