// The service's certificate chain: an intermediate (serial 1, issuer 0)
// signed by the test root key, and a leaf (issuer 1) for the server's static
// key signed by the intermediate. Broken variants come on demand.
#pragma once

#include <chrono>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {

enum class CertFault {
  kNone,
  kLeafKeyMismatch,              // leaf names another key than the static key
  kIntermediateNotSignedByRoot,  // signed by a key that is not the root
  kLeafNotSignedByIntermediate,
  kWrongIntermediateIssuer,  // issuer serial 7
  kWrongLeafIssuer,          // issuer serial 2
  kIntermediateExpired,
  kLeafExpired,
  kLeafNotYetValid,
  kLeafMissingNotAfter,
  kShortIntermediateSignature,  // 63 bytes
  kShortLeafSignature,          // 63 bytes
  kMissingLeaf,
  kGarbage,  // not a certificate chain at all
};

std::string_view CertFaultName(CertFault fault);

class CertFactory {
 public:
  // Makes a fresh root and intermediate key.
  static Result<CertFactory> Create();

  const Key32& root_public() const { return root_.pub; }

  // The encoded chain for the server static key; validity is one hour before
  // `now` to a day after it, unless the fault says otherwise.
  Result<Bytes> Chain(const Key32& static_pub, std::chrono::system_clock::time_point now,
                      CertFault fault = CertFault::kNone) const;

 private:
  CurveKeyPair root_;
  CurveKeyPair intermediate_;
};

}  // namespace kestrel::sim
