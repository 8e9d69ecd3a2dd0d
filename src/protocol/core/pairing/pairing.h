// Linking a new device to the account: QR texts, the phone's pair-success
// request with its checks and countersignature, the pairing-code flow, ADV
// secret rotation and the passkey notifications.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/pairing/client_host.h"
#include "store/key_pair.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace kestrel::pairing {

// (device JID, platform, business name); false rejects the pairing before anything is stored.
using PrePairCallbackFn = std::function<bool(const types::JID&, const std::string&, const std::string&)>;

// The pending pairing-code request.
struct PhoneLinkingCache {
  types::JID jid;
  store::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
};

struct PasskeyHandoffKey {
  Bytes hmac;
  std::chrono::system_clock::time_point ts;
};

class Pairing {
 public:
  explicit Pairing(ClientHost& host) : host_(host) {}

  // Client type code for QR texts; empty derives it from the device properties.
  void SetQRClientType(std::string code);
  // The device properties and user-agent platform the QR client type derives from.
  void SetPlatform(int device_props_platform_type, int user_agent_platform);
  void SetPrePairCallback(PrePairCallbackFn fn);

  void handlePairDevice(const Context& ctx, const binary::Node& node);
  void handlePairSuccess(const Context& ctx, const binary::Node& node);
  std::string makeQRData(ByteView ref);

  // The pairing code "XXXX-XXXX" to type into the phone.
  Result<std::string> PairPhone(const Context& ctx, std::string_view phone, bool show_push_notification,
                                std::string_view client_type, std::string_view client_display_name);
  Status handleCodePairNotification(const Context& ctx, const binary::Node& node);
  void rotateADVSecret();
  void handlePasskeyPrologue(const Context& ctx, const binary::Node& node);
  void handlePasskeyContinuation(const Context& ctx, const binary::Node& node);

  void sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text);

  // Snapshots for callers and tests.
  std::shared_ptr<const PhoneLinkingCache> phoneLinkingCache() const;
  std::shared_ptr<const PasskeyHandoffKey> passkeyHandoffKey() const;
  Bytes AdvSecret() const;

 private:
  struct PairSuccessData {
    std::string request_id;
    Bytes device_identity;
    std::string business_name;
    types::JID jid;
    types::JID lid;
    std::string platform;
  };
  // What the phone's pair-success proved: the countersigned identity, ready to be stored and answered.
  struct VerifiedPairing {
    WAAdv::ADVSignedDeviceIdentity account;  // all four fields, as stored in the device
    store::Key32 account_key{};              // the main device's identity key
    std::string self_signed;                 // the identity sent back, without the account key
    uint32_t key_index = 0;
  };
  // A failed step: its error and the pair error the server gets for it (none when code is 0).
  struct PairFailure {
    Error error;
    int code = 0;
    std::string text;
  };
  // The device fields a pairing replaces, kept so that a failed save can put them back.
  struct PairedFields {
    std::optional<types::JID> id;
    types::JID lid;
    std::string business_name;
    std::string platform;
    WAAdv::ADVSignedDeviceIdentity account;
  };
  // How far a pairing came, for the roll-back.
  struct PairProgress {
    std::optional<PairedFields> previous;  // set while the replaced fields are not yet saved
    bool stored = false;
    bool paired = false;
  };
  template <class T>
  using PairResult = tl::expected<T, PairFailure>;

  // Checks the HMAC, the account signature and the pre-pair callback, and countersigns; changes nothing.
  PairResult<VerifiedPairing> verifyPairing(const store::Device& device, const PairSuccessData& data);
  // Stores the identity, the LID mapping and the main device's key, and marks the client paired.
  PairResult<void> commitPairing(const Context& ctx, store::Device& device, const PairSuccessData& data,
                                 const VerifiedPairing& verified, PairProgress& progress);
  // Sends the self-signed identity back.
  PairResult<void> answerPairing(const Context& ctx, const PairSuccessData& data, const VerifiedPairing& verified);
  // Undoes what progress records, newest first, and tells the server when the failure names a pair error.
  void rollBackPairing(const Context& ctx, store::Device& device, const std::string& request_id,
                       const PairFailure& failure, const PairProgress& progress);
  Status handlePair(const Context& ctx, const PairSuccessData& data);
  void ReplaceAdvSecret(Bytes secret);

  ClientHost& host_;
  mutable std::mutex mu_;
  std::string qr_client_type_;
  int platform_type_ = 0;
  int user_agent_platform_ = 14;  // WEB
  PrePairCallbackFn pre_pair_;
  std::shared_ptr<const PhoneLinkingCache> phone_linking_cache_;
  std::shared_ptr<const PasskeyHandoffKey> passkey_handoff_key_;
};

}  // namespace kestrel::pairing
