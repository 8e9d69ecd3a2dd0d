// Devices for the transport tests, with keys made by the service's own crypto
// so that nothing here depends on the store's key generation.
#pragma once

#include <algorithm>

#include "store/device.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::socket::testing {

inline store::KeyPair ToKeyPair(const sim::CurveKeyPair& kp) {
  store::KeyPair out;
  std::copy(kp.pub.begin(), kp.pub.end(), out.Pub.begin());
  std::copy(kp.priv.begin(), kp.priv.end(), out.Priv.begin());
  return out;
}

// A new, unpaired device: no JID, a signed prekey with id 1.
inline store::Device NewTestDevice() {
  store::Device d;
  d.NoiseKey = ToKeyPair(*sim::NewCurveKeyPair());
  d.IdentityKey = ToKeyPair(*sim::NewCurveKeyPair());
  d.SignedPreKey.KeyPair = ToKeyPair(*sim::NewCurveKeyPair());
  d.SignedPreKey.KeyID = 1;
  Bytes message = Concat({Bytes{0x05}, d.SignedPreKey.KeyPair.Pub});
  sim::Key32 identity_priv;
  std::copy(d.IdentityKey.Priv.begin(), d.IdentityKey.Priv.end(), identity_priv.begin());
  auto sig = sim::CurveSign(identity_priv, message);
  store::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  d.SignedPreKey.Signature = s;
  d.RegistrationID = 0x01020304;
  return d;
}

}  // namespace kestrel::socket::testing
