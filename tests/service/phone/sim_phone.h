// The simulated primary phone: its own account key (also the Signal identity
// of its device 0) and ADV key index. It scans QR texts, answers the code
// pairing stages, and signs companions into the account with pair-success.
// Its cryptography is its own, written from the pairing rules, so that a
// mistake on the client side cannot cancel out against the same mistake here.
//
// Driving a QR scan from a test (see tests/protocol/core/pairing/pairing_e2e_test.cpp):
//   1. answer the registration login with "pair-device" (PairDeviceLoginAnswer),
//      connect the client and wait for its QR event;
//   2. companion = phone.ScanQR(code, conn->client_static(), conn->payload().identity_key)
//      with conn = router.Current();
//   3. router.Push(*phone.PairSuccess(*companion, options, "some-id"));
//   4. wait for the client's iq result with that id and check it with CheckPairDeviceSign;
//   5. router.SendStreamError("515"): the client logs in again as the new device.
// ApproveQRText (phone_console.h) does steps 2 to 5 in one call.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {

inline constexpr std::string_view kPhoneLinkPrefix = "https://wa.me/settings/linked_devices#";

// What the phone learned about the companion it is about to sign in.
struct ScannedCompanion {
  std::string ref;
  Key32 noise_pub{};
  Key32 identity_pub{};
  Bytes adv_secret;
  std::string client_type;
};

// How the phone builds its pair-success; the defaults make a valid one.
struct PairSuccessOptions {
  types::JID device_jid;  // e.g. 5550001:7@s.whatsapp.net
  types::JID lid;         // e.g. 123456:7@lid
  std::string business_name = "Sim Biz";
  std::string platform = "android";
  bool hosted = false;
  bool hmac_with_other_secret = false;
  bool bad_account_signature = false;
  bool garbage_identity = false;
  // For hosted accounts: leave out the 0x06 0x05 prefix where it belongs.
  bool hosted_without_prefix = false;
  // The request's "t" (Unix seconds); unset: now.
  std::optional<int64_t> server_time;
};

class SimPhone {
 public:
  SimPhone();
  explicit SimPhone(CurveKeyPair account, uint32_t key_index = 1);

  const CurveKeyPair& account() const { return account_; }
  uint32_t key_index() const { return key_index_; }

  // Reads a QR text: the link prefix, then ref, noise key, identity key, ADV
  // secret and client type. The noise key must be the handshake's static key
  // and the identity the registration payload's.
  Result<ScannedCompanion> ScanQR(std::string_view text, ByteView handshake_static,
                                  ByteView registration_identity) const;

  // The "iq" pair-success request for a scanned companion.
  Result<binary::Node> PairSuccess(const ScannedCompanion& companion, const PairSuccessOptions& options,
                                   std::string request_id) const;
  // The companion's "pair-device-sign" answer: no account key, a valid device signature.
  Status CheckPairDeviceSign(const binary::Node& answer, const ScannedCompanion& companion) const;

  // Code pairing, phone side. The hello answer carries a fresh ref.
  Result<binary::Node> AnswerCompanionHello(const binary::Node& request);
  // The user types the code: the phone unwraps the companion's key and gives
  // the "link_code_companion_reg" notification.
  Result<binary::Node> EnterCode(std::string_view code);
  // Checks "companion_finish" and derives the ADV secret itself; the result
  // is the companion to send pair-success for.
  Result<ScannedCompanion> CheckCompanionFinish(const binary::Node& request);

  const std::string& pending_ref() const { return ref_; }

 private:
  CurveKeyPair account_;
  uint32_t key_index_;
  // Code pairing state.
  std::string ref_;
  types::JID code_jid_;
  Bytes wrapped_companion_ephemeral_;
  Key32 companion_noise_{};
  std::string companion_platform_;
  CurveKeyPair ephemeral_{};
  Key32 companion_ephemeral_{};
};

// The phone that answers a client's pairing-code requests, shared between
// the router's answer (hello and finish) and whoever types the code.
struct CodePairingPhone {
  std::mutex mu;
  SimPhone phone;
  std::optional<ScannedCompanion> finished;  // under mu: the last companion_finish checked
};

}  // namespace kestrel::sim
