/*
 * Checks the size of a decrypted payload first, then returns a copy of it, whole for version 3 and
 * without its padding otherwise.
 */
#include "protocol/receive/unpad.h"

#include <algorithm>

namespace kestrel::receive {

const Error kErrPlaintextEmpty = Error::New("plaintext is empty");
const Error kErrPlaintextPadding = Error::New("plaintext doesn't have expected padding");
const Error kErrPlaintextTooLarge = Error::New("plaintext is too large");

Result<Bytes> UnpadMessage(ByteView plaintext, int version) {
  if (plaintext.size() > kMaxPlaintextSize) return Fail(kErrPlaintextTooLarge);
  if (version == 3) return Bytes(plaintext.begin(), plaintext.end());
  // back() needs at least one byte; an empty version 3 payload has already been returned.
  if (plaintext.empty()) return Fail(kErrPlaintextEmpty);
  const uint8_t n = plaintext.back();
  if (n > plaintext.size()) return Fail(kErrPlaintextPadding);
  // With n = 3 the last three bytes must all be 3; n equal to the size leaves an empty result.
  const auto tail = plaintext.subspan(plaintext.size() - n);
  if (!std::all_of(tail.begin(), tail.end(), [n](uint8_t b) { return b == n; })) return Fail(kErrPlaintextPadding);
  return Bytes(plaintext.begin(), plaintext.end() - n);
}

}  // namespace kestrel::receive
