// The padding of decrypted message plaintexts, and the bound on their size.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::receive {

// A decrypted payload larger than this is refused before it is decoded: no
// message record comes near it, and decoding must not allocate without bound.
inline constexpr size_t kMaxPlaintextSize = 4 * 1024 * 1024;

extern const Error kErrPlaintextEmpty;     // "plaintext is empty"
extern const Error kErrPlaintextPadding;   // "plaintext doesn't have expected padding"
extern const Error kErrPlaintextTooLarge;  // "plaintext is too large"

// Version 3 payloads are not padded and come back as they are. Otherwise the
// last byte n must close n bytes of value n, which are removed; n larger than
// the plaintext is a padding error.
Result<Bytes> UnpadMessage(ByteView plaintext, int version);

}  // namespace kestrel::receive
