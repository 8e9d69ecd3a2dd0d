#include "tests/service/cert_factory.h"

#include "tests/service/wire.h"

namespace kestrel::sim {
namespace {

struct Details {
  uint32_t serial;
  uint32_t issuer;
  ByteView key;
  int64_t not_before;
  std::optional<int64_t> not_after;
};

Bytes EncodeDetails(const Details& d) {
  WireWriter w;
  w.Varint(1, d.serial).Varint(2, d.issuer).Bytes(3, d.key).Varint(4, static_cast<uint64_t>(d.not_before));
  if (d.not_after) w.Varint(5, static_cast<uint64_t>(*d.not_after));
  return w.data();
}

Bytes EncodeCert(ByteView details, ByteView signature) {
  WireWriter w;
  w.Bytes(1, details).Bytes(2, signature);
  return w.data();
}

}  // namespace

std::string_view CertFaultName(CertFault fault) {
  switch (fault) {
    case CertFault::kNone:
      return "none";
    case CertFault::kLeafKeyMismatch:
      return "leaf-key-mismatch";
    case CertFault::kIntermediateNotSignedByRoot:
      return "intermediate-not-signed-by-root";
    case CertFault::kLeafNotSignedByIntermediate:
      return "leaf-not-signed-by-intermediate";
    case CertFault::kWrongIntermediateIssuer:
      return "wrong-intermediate-issuer";
    case CertFault::kWrongLeafIssuer:
      return "wrong-leaf-issuer";
    case CertFault::kIntermediateExpired:
      return "intermediate-expired";
    case CertFault::kLeafExpired:
      return "leaf-expired";
    case CertFault::kLeafNotYetValid:
      return "leaf-not-yet-valid";
    case CertFault::kLeafMissingNotAfter:
      return "leaf-missing-not-after";
    case CertFault::kShortIntermediateSignature:
      return "short-intermediate-signature";
    case CertFault::kShortLeafSignature:
      return "short-leaf-signature";
    case CertFault::kMissingLeaf:
      return "missing-leaf";
    case CertFault::kGarbage:
      return "garbage";
  }
  return "unknown";
}

Result<CertFactory> CertFactory::Create() {
  CertFactory f;
  auto root = NewCurveKeyPair();
  if (!root) return Fail(root.error());
  auto intermediate = NewCurveKeyPair();
  if (!intermediate) return Fail(intermediate.error());
  f.root_ = *root;
  f.intermediate_ = *intermediate;
  return f;
}

Result<Bytes> CertFactory::Chain(const Key32& static_pub, std::chrono::system_clock::time_point now,
                                 CertFault fault) const {
  if (fault == CertFault::kGarbage) return ToBytes("not a certificate chain");
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  constexpr int64_t kHour = 3600;

  Details inter{1, 0, intermediate_.pub, t - kHour, t + 24 * kHour};
  if (fault == CertFault::kWrongIntermediateIssuer) inter.issuer = 7;
  if (fault == CertFault::kIntermediateExpired) inter.not_after = t - kHour / 2;
  Bytes inter_details = EncodeDetails(inter);
  Key32 inter_signer = root_.priv;
  if (fault == CertFault::kIntermediateNotSignedByRoot) {
    auto other = NewCurveKeyPair();
    if (!other) return Fail(other.error());
    inter_signer = other->priv;
  }
  auto inter_sig = CurveSign(inter_signer, inter_details);
  if (!inter_sig) return Fail(inter_sig.error());

  Key32 leaf_key = static_pub;
  if (fault == CertFault::kLeafKeyMismatch) {
    auto other = NewCurveKeyPair();
    if (!other) return Fail(other.error());
    leaf_key = other->pub;
  }
  Details leaf{2, 1, leaf_key, t - kHour, t + 24 * kHour};
  if (fault == CertFault::kWrongLeafIssuer) leaf.issuer = 2;
  if (fault == CertFault::kLeafExpired) leaf.not_after = t - kHour / 2;
  if (fault == CertFault::kLeafNotYetValid) leaf.not_before = t + kHour;
  if (fault == CertFault::kLeafMissingNotAfter) leaf.not_after.reset();
  Bytes leaf_details = EncodeDetails(leaf);
  Key32 leaf_signer = intermediate_.priv;
  if (fault == CertFault::kLeafNotSignedByIntermediate) leaf_signer = root_.priv;
  auto leaf_sig = CurveSign(leaf_signer, leaf_details);
  if (!leaf_sig) return Fail(leaf_sig.error());

  ByteView inter_sig_view(*inter_sig);
  ByteView leaf_sig_view(*leaf_sig);
  if (fault == CertFault::kShortIntermediateSignature) inter_sig_view = inter_sig_view.first(63);
  if (fault == CertFault::kShortLeafSignature) leaf_sig_view = leaf_sig_view.first(63);

  WireWriter chain;
  if (fault != CertFault::kMissingLeaf) chain.Bytes(1, EncodeCert(leaf_details, leaf_sig_view));
  chain.Bytes(2, EncodeCert(inter_details, inter_sig_view));
  return chain.data();
}

}  // namespace kestrel::sim
