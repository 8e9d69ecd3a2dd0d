// The random padding that goes on every plaintext before Signal encryption.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::e2e {

// Appends n bytes of value n, n from 1 to 15 (the low 4 bits of a random
// byte, 0 taken as 15).
Result<Bytes> padMessage(ByteView plaintext);

}  // namespace kestrel::e2e
