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
