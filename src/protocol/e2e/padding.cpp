#include "protocol/e2e/padding.h"

#include <array>

#include "base/crypto.h"

namespace kestrel::e2e {

Result<Bytes> padMessage(ByteView plaintext) {
  std::array<uint8_t, 1> r{};
  if (auto st = crypto::FillRandom(r); !st) return Fail(Errorf("failed to pad message: %w", st.error()));
  uint8_t n = r[0] & 0x0f;
  if (n == 0) n = 0x0f;
  Bytes out;
  out.reserve(plaintext.size() + n);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

}  // namespace kestrel::e2e
