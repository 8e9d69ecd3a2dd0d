// The server's side of the Noise XX handshake, written on its own from the
// pattern (e, ee, s, es from the server; s, se from the client) so that it
// shares nothing with the client's initiator.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {

struct ClientFinish {
  Key32 client_static{};
  Bytes payload;  // the encoded ClientPayload
};

class NoiseResponder {
 public:
  NoiseResponder(CurveKeyPair static_key, ByteView prologue);

  // Reads the client hello and gives the encoded server hello carrying `cert_chain`.
  Result<Bytes> Respond(ByteView client_hello_frame, ByteView cert_chain);
  Result<ClientFinish> Finish(ByteView client_finish_frame);
  // Keys after the handshake: what the client writes (the service reads), then what the service writes.
  Result<std::pair<Key32, Key32>> Split() const;

  const Key32& client_ephemeral() const { return client_ephemeral_; }

 private:
  void MixHash(ByteView data);
  Status MixKey(ByteView input);
  Result<Bytes> EncryptAndHash(ByteView plaintext);
  Result<Bytes> DecryptAndHash(ByteView ciphertext);

  CurveKeyPair static_;
  CurveKeyPair ephemeral_{};
  Key32 client_ephemeral_{};
  Key32 h_{};
  Key32 ck_{};
  Key32 k_{};
  uint32_t n_ = 0;
};

}  // namespace kestrel::sim
