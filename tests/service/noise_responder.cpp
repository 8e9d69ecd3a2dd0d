/*
 * Plays the responder in one Noise XX handshake: Respond consumes the client hello, Finish the
 * client finish, and Split then derives the transport keys. They must run in that order, once per
 * object, because h_, ck_, k_ and n_ carry over from step to step and are never reset. Each mix
 * has to happen in the same order as on the client, or the next decryption fails.
 */
#include "tests/service/noise_responder.h"

#include <algorithm>

#include "base/format.h"
#include "tests/service/wire.h"

namespace kestrel::sim {

NoiseResponder::NoiseResponder(CurveKeyPair static_key, ByteView prologue) : static_(static_key) {
  // The name has 28 characters; three explicit zeros and the literal's terminator pad it to the 32
  // bytes of a SHA-256 hash, so Noise uses it unhashed.
  static constexpr char kName[] = "Noise_XX_25519_AESGCM_SHA256\0\0\0";
  static_assert(sizeof kName == 32);
  std::copy(kName, kName + 32, h_.begin());
  ck_ = h_;
  k_ = h_;
  MixHash(prologue);
}

void NoiseResponder::MixHash(ByteView data) { h_ = Sha256Of(Concat({h_, data})); }

Status NoiseResponder::MixKey(ByteView input) {
  auto keys = Hkdf2(ck_, input);
  if (!keys) return Fail(keys.error());
  ck_ = keys->first;
  k_ = keys->second;
  // The nonce counts messages under one key, so a new key starts again at 0.
  n_ = 0;
  return Ok();
}

Result<Bytes> NoiseResponder::EncryptAndHash(ByteView plaintext) {
  // h_ is the associated data as it stood before this ciphertext, which ties the message to the
  // whole transcript so far.
  auto ct = GcmSeal(k_, n_++, plaintext, h_);
  if (!ct) return Fail(ct.error());
  MixHash(*ct);
  return ct;
}

Result<Bytes> NoiseResponder::DecryptAndHash(ByteView ciphertext) {
  auto pt = GcmOpen(k_, n_++, ciphertext, h_);
  if (!pt) return Fail(pt.error());
  // Both sides hash the ciphertext, not the plaintext, to keep h_ equal.
  MixHash(ciphertext);
  return pt;
}

Result<Bytes> NoiseResponder::Respond(ByteView client_hello_frame, ByteView cert_chain) {
  auto msg = WireMessage::Parse(client_hello_frame);
  if (!msg) return Fail(Errorf("client hello is not a handshake message: %w", msg.error()));
  auto hello = msg->Sub(2);
  if (!hello) return Fail(Error::New("handshake message has no client hello"));
  auto e = hello->BytesOf(1);
  if (!e || e->size() != 32) return Fail(Error::New("client hello ephemeral is not 32 bytes"));
  std::copy(e->begin(), e->end(), client_ephemeral_.begin());
  MixHash(client_ephemeral_);

  auto eph = NewCurveKeyPair();
  if (!eph) return Fail(eph.error());
  ephemeral_ = *eph;
  MixHash(ephemeral_.pub);
  auto ee = CurveAgree(ephemeral_.priv, client_ephemeral_);
  if (!ee) return Fail(ee.error());
  if (auto st = MixKey(*ee); !st) return Fail(st.error());
  auto enc_static = EncryptAndHash(static_.pub);
  if (!enc_static) return Fail(enc_static.error());
  auto es = CurveAgree(static_.priv, client_ephemeral_);
  if (!es) return Fail(es.error());
  if (auto st = MixKey(*es); !st) return Fail(st.error());
  auto enc_cert = EncryptAndHash(cert_chain);
  if (!enc_cert) return Fail(enc_cert.error());

  WireWriter server_hello;
  server_hello.Bytes(1, ephemeral_.pub).Bytes(2, *enc_static).Bytes(3, *enc_cert);
  WireWriter out;
  out.Bytes(3, server_hello.data());
  return out.data();
}

Result<ClientFinish> NoiseResponder::Finish(ByteView client_finish_frame) {
  auto msg = WireMessage::Parse(client_finish_frame);
  if (!msg) return Fail(Errorf("client finish is not a handshake message: %w", msg.error()));
  auto finish = msg->Sub(4);
  if (!finish) return Fail(Error::New("handshake message has no client finish"));
  auto enc_static = finish->BytesOf(1);
  auto enc_payload = finish->BytesOf(2);
  if (!enc_static || !enc_payload) return Fail(Error::New("client finish lacks static or payload"));
  auto s = DecryptAndHash(*enc_static);
  if (!s) return Fail(Errorf("client static does not decrypt: %w", s.error()));
  if (s->size() != 32) return Fail(Errorf("client static is %d bytes", s->size()));
  ClientFinish out;
  std::copy(s->begin(), s->end(), out.client_static.begin());
  // This agreement has to wait until here, since the client's static key arrives encrypted under
  // the previous key.
  auto se = CurveAgree(ephemeral_.priv, out.client_static);
  if (!se) return Fail(se.error());
  if (auto st = MixKey(*se); !st) return Fail(st.error());
  auto payload = DecryptAndHash(*enc_payload);
  if (!payload) return Fail(Errorf("client payload does not decrypt: %w", payload.error()));
  out.payload = std::move(*payload);
  return out;
}

// Call it after Finish: before that, ck_ lacks the last agreement and the keys would not match the
// client's.
Result<std::pair<Key32, Key32>> NoiseResponder::Split() const { return Hkdf2(ck_, {}); }

}  // namespace kestrel::sim
