#include "protocol/core/socket/cert_verify.h"

#include <openssl/crypto.h>

#include "base/format.h"
#include "protocol/core/socket/xeddsa.h"
#include "waCert/WACert.pb.h"

namespace kestrel::socket {
namespace {

using Details = WACert::CertChain::NoiseCertificate::Details;

const Error kErrInvalidWireFormat = Error::New("proto: cannot parse invalid wire-format data");

std::chrono::system_clock::time_point UnixSeconds(uint64_t secs) {
  // Far-future values are clamped rather than overflowing the clock.
  constexpr uint64_t kMax = uint64_t{1} << 40;
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMax)));
}

Status CheckValidity(const Details& details, std::chrono::system_clock::time_point now) {
  auto not_before = UnixSeconds(details.notbefore());
  auto not_after = UnixSeconds(details.notafter());
  if (now < not_before) {
    return Fail(Errorf("certificate not valid yet (current time %s is before %s)", now, not_before));
  }
  if (now > not_after) {
    return Fail(Errorf("certificate expired (current time %s is after %s)", now, not_after));
  }
  return Ok();
}

}  // namespace

Status VerifyServerCert(ByteView cert_chain, ByteView static_key, ByteView root_key,
                        std::chrono::system_clock::time_point now) {
  WACert::CertChain chain;
  if (!chain.ParseFromArray(cert_chain.data(), static_cast<int>(cert_chain.size()))) {
    return Fail(Errorf("failed to unmarshal noise certificate: %w", kErrInvalidWireFormat));
  }
  const auto& leaf = chain.leaf();
  const auto& intermediate = chain.intermediate();
  if (!chain.has_leaf() || !chain.has_intermediate() || !leaf.has_details() || !leaf.has_signature() ||
      !intermediate.has_details() || !intermediate.has_signature()) {
    return Fail(Error::New("missing parts of noise certificate"));
  }
  if (intermediate.signature().size() != 64) {
    return Fail(
        Errorf("unexpected length of intermediate cert signature %d (expected 64)", intermediate.signature().size()));
  }
  if (leaf.signature().size() != 64) {
    return Fail(Errorf("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size()));
  }
  if (!VerifyXEdDSA(root_key, AsBytes(intermediate.details()), AsBytes(intermediate.signature()))) {
    return Fail(Error::New("failed to verify intermediate cert signature"));
  }
  Details intermediate_details;
  if (!intermediate_details.ParseFromString(intermediate.details())) {
    return Fail(Errorf("failed to unmarshal noise certificate details: %w", kErrInvalidWireFormat));
  }
  if (intermediate_details.issuerserial() != 0) {
    return Fail(
        Errorf("unexpected intermediate issuer serial %d (expected %d)", intermediate_details.issuerserial(), 0));
  }
  if (intermediate_details.key().size() != 32) {
    return Fail(
        Errorf("unexpected length of intermediate cert key %d (expected 32)", intermediate_details.key().size()));
  }
  if (!VerifyXEdDSA(AsBytes(intermediate_details.key()), AsBytes(leaf.details()), AsBytes(leaf.signature()))) {
    return Fail(Error::New("failed to verify leaf cert signature"));
  }
  if (auto st = CheckValidity(intermediate_details, now); !st) return Fail(Errorf("intermediate cert %w", st.error()));
  Details leaf_details;
  if (!leaf_details.ParseFromString(leaf.details())) {
    return Fail(Errorf("failed to unmarshal noise certificate details: %w", kErrInvalidWireFormat));
  }
  if (leaf_details.issuerserial() != intermediate_details.serial()) {
    return Fail(Errorf("unexpected leaf issuer serial %d (expected %d)", leaf_details.issuerserial(),
                       intermediate_details.serial()));
  }
  const std::string& leaf_key = leaf_details.key();
  if (leaf_key.size() != static_key.size() || CRYPTO_memcmp(leaf_key.data(), static_key.data(), leaf_key.size()) != 0) {
    return Fail(Error::New("cert key doesn't match decrypted static"));
  }
  if (auto st = CheckValidity(leaf_details, now); !st) return Fail(Errorf("leaf cert cert %w", st.error()));
  return Ok();
}

}  // namespace kestrel::socket
