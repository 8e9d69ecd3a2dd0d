// ClientHost over the protocol Client, and the installation of pairing's
// request and notification handlers into it.
#pragma once

#include <memory>

#include "protocol/core/client.h"
#include "protocol/core/pairing/client_host.h"
#include "protocol/core/pairing/pairing.h"

namespace kestrel::pairing {

class ClientAdapter final : public ClientHost {
 public:
  explicit ClientAdapter(core::Client& client) : client_(client) {}

  const LoggerPtr& Log() override { return client_.Log; }
  std::shared_ptr<store::Device> Device() override { return client_.Store; }
  ClockPtr Clock() override { return client_.clock(); }
  Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) override;
  Status SendNode(const Context& ctx, const binary::Node& node) override;
  bool DispatchEvent(const events::Event& event) override { return client_.dispatchEvent(event); }
  void Go(std::string name, std::function<void(const Context&)> fn) override;
  void Disconnect() override { client_.Disconnect(); }
  void SetPaired(bool paired) override { client_.setPaired(paired); }
  void SetServerTimeOffset(std::chrono::seconds offset) override;
  void ExpectPairingDisconnect() override;
  void SendUnifiedSession() override { client_.sendUnifiedSession(false); }
  void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) override {
    client_.StoreLIDPNMapping(ctx, first, second);
  }

 private:
  core::Client& client_;
};

// Installs "iq:pair-device", "iq:pair-success" and the pairing notifications
// into the client. The returned object stays alive as long as the client
// holds its handlers; keep it to call PairPhone or set options.
std::shared_ptr<Pairing> InstallPairing(core::Client& client);

}  // namespace kestrel::pairing
