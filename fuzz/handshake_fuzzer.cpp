// The client's handshake step fed arbitrary server hello bytes. With the first
// byte odd, the rest is instead sealed as the certificate chain inside a real
// server hello, so that the certificate checks are reached too.
#include <cstdint>
#include <cstdlib>

#include "base/crypto.h"
#include "protocol/core/socket/handshake.h"
#include "protocol/core/socket/noise_handshake.h"
#include "tests/service/noise_responder.h"

namespace {

using kestrel::Bytes;
using kestrel::ByteView;

struct Keys {
  kestrel::crypto::X25519KeyPair ephemeral;
  kestrel::crypto::X25519KeyPair noise;
  kestrel::sim::CurveKeyPair server_static;
};

const Keys& FixedKeys() {
  static const Keys keys = [] {
    Keys k;
    k.ephemeral = *kestrel::crypto::GenerateX25519();
    k.noise = *kestrel::crypto::GenerateX25519();
    k.server_static = *kestrel::sim::NewCurveKeyPair();
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Keys& keys = FixedKeys();
  kestrel::socket::HandshakeConfig config;
  config.ephemeral = keys.ephemeral;
  config.noise_priv = keys.noise.priv;
  config.noise_pub = keys.noise.pub;
  config.payload = std::make_shared<WAWebProtobufsWa6::ClientPayload>();
  config.root_key = Bytes(32, 9);
  kestrel::socket::NoiseHandshake nh;
  if (!kestrel::socket::StartHandshake(nh, config)) std::abort();

  ByteView rest(data + 1, size - 1);
  Bytes response(rest.begin(), rest.end());
  if (data[0] & 1) {
    static const uint8_t kHeader[4] = {0x57, 0x41, 0x06, 0x03};
    kestrel::sim::NoiseResponder responder(keys.server_static, kHeader);
    // Client hello: field 2 { field 1: ephemeral }.
    Bytes hello = {0x12, 34, 0x0a, 32};
    hello.insert(hello.end(), keys.ephemeral.pub.begin(), keys.ephemeral.pub.end());
    auto sealed = responder.Respond(hello, rest);
    if (!sealed) std::abort();
    response = *sealed;
  }
  auto finish = kestrel::socket::ProcessServerHello(nh, response, config);
  (void)finish;
  return 0;
}
