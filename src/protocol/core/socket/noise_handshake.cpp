#include "protocol/core/socket/noise_handshake.h"

#include <algorithm>

#include "base/crypto.h"
#include "protocol/core/socket/noise_socket.h"

namespace kestrel::socket {

void FormatTo(std::string& out, const NoiseHandshake&, const FormatSpec& spec) { FormatTo(out, Redacted{}, spec); }

Result<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> ExtractAndExpand(ByteView salt, ByteView data) {
  auto okm = crypto::HkdfSha256(data, salt, {}, 64);
  if (!okm) return Fail(Errorf("failed to read write key: %w", okm.error()));
  std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> out;
  std::copy_n(okm->begin(), 32, out.first.begin());
  std::copy_n(okm->begin() + 32, 32, out.second.begin());
  return out;
}

Status NoiseHandshake::Start(std::string_view pattern, ByteView header) {
  if (pattern.size() == 32) {
    std::copy(pattern.begin(), pattern.end(), hash_.begin());
  } else {
    auto h = crypto::Sha256(AsBytes(pattern));
    if (!h) return Fail(h.error());
    hash_ = *h;
  }
  salt_ = hash_;
  auto key = gcmutil::Prepare(hash_);
  if (!key) return Fail(key.error());
  key_ = *key;
  counter_ = 0;
  return Authenticate(header);
}

Status NoiseHandshake::Authenticate(ByteView data) {
  auto h = crypto::Sha256(Concat({hash_, data}));
  if (!h) return Fail(h.error());
  hash_ = *h;
  return Ok();
}

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  auto ct = key_.Seal(gcmutil::CounterNonce(PostIncrementCounter()), plaintext, hash_);
  if (!ct) return Fail(ct.error());
  auto st = Authenticate(*ct);
  if (!st) return Fail(st.error());
  return ct;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  auto pt = key_.Open(gcmutil::CounterNonce(PostIncrementCounter()), ciphertext, hash_);
  if (!pt) return Fail(pt.error());
  auto st = Authenticate(ciphertext);
  if (!st) return Fail(st.error());
  return pt;
}

Status NoiseHandshake::MixSharedSecretIntoKey(ByteView priv, ByteView pub) {
  auto secret = crypto::X25519Agree(priv, pub);
  if (!secret) return Fail(Errorf("failed to do x25519 scalar multiplication: %w", secret.error()));
  return MixIntoKey(*secret);
}

Status NoiseHandshake::MixIntoKey(ByteView data) {
  counter_ = 0;
  auto keys = ExtractAndExpand(salt_, data);
  if (!keys) return Fail(Errorf("failed to extract keys for mixing: %w", keys.error()));
  salt_ = keys->first;
  auto key = gcmutil::Prepare(keys->second);
  if (!key) return Fail(Errorf("failed to create new cipher while mixing keys: %w", key.error()));
  key_ = *key;
  return Ok();
}

Result<TransportKeys> NoiseHandshake::FinishKeys() const {
  auto keys = ExtractAndExpand(salt_, {});
  if (!keys) return Fail(Errorf("failed to extract final keys: %w", keys.error()));
  auto write = gcmutil::Prepare(keys->first);
  if (!write) return Fail(Errorf("failed to create final write cipher: %w", write.error()));
  auto read = gcmutil::Prepare(keys->second);
  if (!read) return Fail(Errorf("failed to create final read cipher: %w", read.error()));
  return TransportKeys{*write, *read};
}

}  // namespace kestrel::socket

namespace kestrel::socket {

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler on_frame,
                                                            NoiseDisconnectHandler on_disconnect, LoggerPtr log) {
  auto keys = FinishKeys();
  if (!keys) return Fail(keys.error());
  return NoiseSocket::Create(std::move(fs), std::move(keys->write), std::move(keys->read), std::move(on_frame),
                             std::move(on_disconnect), std::move(log));
}

}  // namespace kestrel::socket
