// The phone's pair-success request: verify what it sent, commit the new
// identity to the device, answer with the countersigned identity. A failure
// at any step goes through one roll-back, so a half-paired device never
// stays in the store.
#include <algorithm>

#include "protocol/core/errors.h"
#include "protocol/core/pairing/adv_signature.h"
#include "protocol/core/pairing/pair_errors.h"
#include "protocol/core/pairing/pairing.h"

namespace kestrel::pairing {

using binary::Node;
using binary::Nodes;

namespace {

// Shared cause of the three parse failures below; protobuf's parse calls return only a bool, so
// there is no finer detail to pass on.
const Error kUnparsable = Error::New("proto: cannot parse invalid wire-format data");

}  // namespace

// Peels three nested messages, the HMAC container, the signed identity and the device identity,
// and works on local copies. A failure therefore leaves PairProgress empty, and the roll-back has
// only the pair error to send.
Pairing::PairResult<Pairing::VerifiedPairing> Pairing::verifyPairing(const store::Device& device,
                                                                     const PairSuccessData& data) {
  // The code and text are what the server gets through sendPairError: 401 for a failed HMAC or
  // signature, 500 for the other failures. The Error goes to the local caller.
  auto fail = [](Error error, int code, const char* text) {
    return tl::unexpected(PairFailure{std::move(error), code, text});
  };
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(data.device_identity.data(), static_cast<int>(data.device_identity.size()))) {
    return fail(Error::Make<core::PairProtoError>("failed to parse device identity container in pair success message",
                                                  kUnparsable),
                500, "internal-error");
  }
  // Checked before the container's details are parsed, with the secret the device holds now, which
  // handleCodePairNotification may have replaced.
  if (!CheckAdvHMAC(device.GetAdvSecretKey(), container)) {
    host_.Log()->Warnf("Invalid HMAC from pair success message");
    return fail(kErrInvalidHMAC, 401, "hmac-mismatch");
  }

  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromString(container.details())) {
    return fail(Error::Make<core::PairProtoError>("failed to parse signed device identity in pair success message",
                                                  kUnparsable),
                500, "internal-error");
  }
  WAAdv::ADVDeviceIdentity identity_details;
  if (!identity_details.ParseFromString(signed_identity.details())) {
    return fail(Error::Make<core::PairProtoError>("failed to parse device identity details in pair success message",
                                                  kUnparsable),
                500, "internal-error");
  }

  // The last argument depends on the device type, so the innermost message has to be parsed before
  // the signature over it can be checked.
  if (!verifyAccountSignature(signed_identity, device.IdentityKey, identity_details.devicetype() == WAAdv::HOSTED)) {
    return fail(kErrInvalidSignature, 401, "signature-mismatch");
  }
  auto device_sig = generateDeviceSignature(signed_identity, device.IdentityKey);
  if (!device_sig) {
    return fail(Errorf("failed to generate device signature: %w", device_sig.error()), 500, "internal-error");
  }
  // Set before the copies below are made, so both the stored account and the identity sent back
  // carry the device signature.
  signed_identity.set_devicesignature(std::string(device_sig->begin(), device_sig->end()));

  // The callback is copied out and runs without mu_. It may then call methods of this class that
  // take the lock, which would deadlock on a non-recursive std::mutex if it were still held.
  PrePairCallbackFn pre_pair;
  {
    std::lock_guard<std::mutex> g(mu_);
    pre_pair = pre_pair_;
  }
  // Runs after the cryptographic checks and before commitPairing, so a rejection has nothing
  // stored to undo. With no callback set, the pairing goes on.
  if (pre_pair && !pre_pair(data.jid, data.platform, data.business_name)) {
    return fail(kErrRejectedLocally, 500, "internal-error");
  }

  VerifiedPairing out;
  // The order matters: the full identity is copied first, then the account key is cleared for
  // self_signed. account_key is a reference into signed_identity, so its bytes must also be copied
  // before the clear.
  out.account = signed_identity;
  const std::string& account_key = signed_identity.accountsignaturekey();
  std::copy_n(account_key.begin(), std::min<size_t>(out.account_key.size(), account_key.size()),
              out.account_key.begin());
  signed_identity.clear_accountsignaturekey();
  if (!signed_identity.SerializeToString(&out.self_signed)) {
    return fail(Error::Make<core::PairProtoError>("failed to marshal self-signed device identity",
                                                  Error::New("proto: failed to serialize")),
                500, "internal-error");
  }
  out.key_index = identity_details.keyindex();
  return out;
}

// Records each step in progress as soon as it is done, so that rollBackPairing undoes just what
// happened. A new step with a lasting effect needs its own record there.
Pairing::PairResult<void> Pairing::commitPairing(const Context& ctx, store::Device& device, const PairSuccessData& data,
                                                 const VerifiedPairing& verified, PairProgress& progress) {
  {
    // One step under the field lock: other tasks read ID and LID.
    auto g = device.LockFields();
    // Taken before the first assignment and under the same lock, so it holds one consistent set of
    // old values.
    progress.previous = PairedFields{device.ID, device.LID, device.BusinessName, device.Platform, device.Account};
    device.Account = verified.account;
    device.ID = data.jid;
    device.LID = data.lid;
    device.BusinessName = data.business_name;
    device.Platform = data.platform;
  }
  // On failure previous is still set and stored is false, so the roll-back restores the fields in
  // memory and deletes nothing.
  if (auto st = device.Save(ctx); !st) {
    return tl::unexpected(PairFailure{Error::Make<core::PairDatabaseError>("failed to save device store", st.error()),
                                      500, "internal-error"});
  }
  // From here on the roll-back deletes the device instead of restoring its fields; rollBackPairing
  // tests stored first, and previous is no longer needed.
  progress.previous.reset();
  progress.stored = true;

  host_.StoreLIDPNMapping(ctx, data.lid, data.jid);

  // The account key belongs to the main device, so it is filed under device 0: a LID with device 5
  // is stored with the same user and device 0.
  types::JID main_device = data.lid;
  main_device.Device = 0;
  if (auto st = device.Identities->PutIdentity(ctx, main_device.SignalAddress().String(), verified.account_key); !st) {
    return tl::unexpected(
        PairFailure{Error::Make<core::PairDatabaseError>("failed to store main device identity", st.error()), 500,
                    "internal-error"});
  }

  // Done before answerPairing sends anything, so the host already expects the disconnect when the
  // answer goes out.
  host_.ExpectPairingDisconnect();
  host_.SetPaired(true);
  progress.paired = true;
  return {};
}

// Answers the server's request under its own id with iq > pair-device-sign > device-identity. The
// nodes are built from the inside out because each is moved into its parent.
Pairing::PairResult<void> Pairing::answerPairing(const Context& ctx, const PairSuccessData& data,
                                                 const VerifiedPairing& verified) {
  Node device_identity;
  device_identity.Tag = "device-identity";
  device_identity.Attrs["key-index"] = static_cast<int64_t>(verified.key_index);
  device_identity.Content = Bytes(verified.self_signed.begin(), verified.self_signed.end());
  Node sign;
  sign.Tag = "pair-device-sign";
  sign.Content = Nodes{std::move(device_identity)};
  Node answer;
  answer.Tag = "iq";
  answer.Attrs["to"] = types::kServerJID;
  answer.Attrs["type"] = std::string("result");
  answer.Attrs["id"] = data.request_id;
  answer.Content = Nodes{std::move(sign)};
  if (auto st = host_.SendNode(ctx, answer); !st) {
    // No pair error: the connection that would carry it has just failed.
    return tl::unexpected(PairFailure{Errorf("failed to send pairing confirmation: %w", st.error()), 0, ""});
  }
  return {};
}

// Three cases: a failed check sends only the pair error; a failed identity write deletes the
// device and sends 500; a failed answer deletes the device, clears the paired state and sends
// nothing, its code being 0.
void Pairing::rollBackPairing(const Context& ctx, store::Device& device, const std::string& request_id,
                              const PairFailure& failure, const PairProgress& progress) {
  if (progress.stored) {
    // A failed delete is only logged, so the paired state and the server are still dealt with
    // below.
    if (auto del = device.Delete(ctx); !del) {
      host_.Log()->Errorf("Failed to delete device after pairing failure: %v", del.error());
    }
  } else if (progress.previous) {
    const PairedFields& old = *progress.previous;
    // The same lock as in commitPairing, so other tasks do not see a mix of old and new fields.
    auto g = device.LockFields();
    device.ID = old.id;
    device.LID = old.lid;
    device.BusinessName = old.business_name;
    device.Platform = old.platform;
    device.Account = old.account;
  }
  if (progress.paired) host_.SetPaired(false);
  if (failure.code != 0) sendPairError(ctx, request_id, failure.code, failure.text);
}

// Chains verify, commit and answer. A failed verification is turned into done, so a single test
// covers all three steps, and *verified is read only where verification succeeded. The caller gets
// just the Error; code and text end in the roll-back.
Status Pairing::handlePair(const Context& ctx, const PairSuccessData& data) {
  auto device = host_.Device();
  if (!device) return Fail(Error::New("no device to pair"));
  PairProgress progress;
  auto verified = verifyPairing(*device, data);
  PairResult<void> done = verified ? commitPairing(ctx, *device, data, *verified, progress)
                                   : PairResult<void>(tl::unexpected(verified.error()));
  if (done) done = answerPairing(ctx, data, *verified);
  if (!done) {
    rollBackPairing(ctx, *device, data.request_id, done.error(), progress);
    return Fail(done.error().error);
  }
  return Ok();
}

}  // namespace kestrel::pairing
