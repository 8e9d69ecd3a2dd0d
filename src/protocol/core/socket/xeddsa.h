// Verification of XEdDSA signatures made with Curve25519 keys (the Signal
// "curve" signatures): the Montgomery key is mapped to its Edwards form and
// checked as an Ed25519 signature.
#pragma once

#include "base/bytes.h"

namespace kestrel::socket {

// False for any malformed key or signature as well as for a wrong one.
bool VerifyXEdDSA(ByteView public_key, ByteView message, ByteView signature);

}  // namespace kestrel::socket
