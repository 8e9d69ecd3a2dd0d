// MediaHost over the protocol Client: the one place that knows the Client's
// surface (requests, events, notification handlers, the media HTTP client's
// proxy, the transport's origin, trust anchor and media host).
#pragma once

#include <memory>

#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/media/media.h"
#include "protocol/media/media_host.h"

namespace kestrel::media {

class MediaClientAdapter final : public MediaHost {
 public:
  explicit MediaClientAdapter(core::Client& client) : client_(client), access_(client) {}

  const LoggerPtr& Log() override { return client_.Log; }
  ClockPtr Clock() override { return access_.Clock(); }
  Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) override;
  bool DispatchEvent(const events::Event& event) override { return client_.dispatchEvent(event); }
  HTTPSettings HTTP() override;
  WebOptions Web() override;
  std::string CompanionMetaNonce() override;
  void SetNotificationHandler(std::string type, NotificationFunc handler) override;

 private:
  core::Client& client_;
  core::ModuleAccess access_;
};

// Creates the client's media transfer and installs its "mediaretry"
// notification handler. The client's handler keeps it alive.
std::shared_ptr<Media> InstallMedia(core::Client& client);

}  // namespace kestrel::media
