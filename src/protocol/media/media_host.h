// What media transfer needs from the protocol client. The Client provides it
// through MediaClientAdapter (client_adapter.h); tests may use their own.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/info_query.h"
#include "protocol/core/types/events/event.h"
#include "protocol/media/http_fetch.h"

namespace kestrel::media {

// The web side of requests to media hosts.
struct WebOptions {
  std::string origin;      // Origin header; the Referer is it followed by "/"
  std::string user_agent;  // sent when not empty
  // Set when the client runs with a Messenger configuration: its base URL
  // replaces the origin of uploads and downloads.
  bool messenger = false;
  std::string messenger_base_url;
  // The media host used when the media connection names none.
  std::string media_base_url;
};

// Returns true when handling failed (the acknowledgement is then withheld).
using NotificationFunc = std::function<bool(const Context& ctx, const binary::Node& node)>;

class MediaHost {
 public:
  virtual ~MediaHost() = default;

  virtual const LoggerPtr& Log() = 0;
  virtual ClockPtr Clock() = 0;
  virtual Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) = 0;
  // True when a handler reported failure.
  virtual bool DispatchEvent(const events::Event& event) = 0;
  // The proxy and trust settings of the client's media HTTP client.
  virtual HTTPSettings HTTP() = 0;
  virtual WebOptions Web() = 0;
  // The device's companion meta nonce (empty when it has none).
  virtual std::string CompanionMetaNonce() = 0;
  virtual void SetNotificationHandler(std::string type, NotificationFunc handler) = 0;
};

}  // namespace kestrel::media
