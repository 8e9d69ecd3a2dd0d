#include "protocol/media/client_adapter.h"

#include "protocol/core/socket/service_constants.h"

namespace kestrel::media {

Result<binary::Node> MediaClientAdapter::SendIQ(const Context& ctx, core::InfoQuery query) {
  return access_.SendIQ(ctx, std::move(query));
}

HTTPSettings MediaClientAdapter::HTTP() {
  HTTPSettings s;
  core::HTTPClient* http = &access_.MediaHTTP();
  s.apply_proxy = [http](CURL* curl, std::string_view url) { return http->Apply(curl, url); };
  s.extra_ca_pem = client_.Transport.extra_ca_pem;
  return s;
}

WebOptions MediaClientAdapter::Web() {
  WebOptions w;
  w.origin = client_.Transport.origin.empty() ? std::string(socket::kDefaultOrigin) : client_.Transport.origin;
  w.user_agent = client_.UserAgent;
  if (client_.MessengerConfig) {
    w.messenger = true;
    w.messenger_base_url = client_.MessengerConfig->BaseURL;
    if (!client_.MessengerConfig->UserAgent.empty()) w.user_agent = client_.MessengerConfig->UserAgent;
  }
  w.media_base_url = client_.Transport.media_base_url.empty() ? std::string(socket::kDefaultMediaBaseURL)
                                                              : client_.Transport.media_base_url;
  return w;
}

std::string MediaClientAdapter::CompanionMetaNonce() {
  return client_.Store ? client_.Store->CompanionMetaNonce : std::string();
}

void MediaClientAdapter::SetNotificationHandler(std::string type, NotificationFunc handler) {
  client_.SetNotificationHandler(std::move(type), std::move(handler));
}

namespace {

struct Installed {
  MediaClientAdapter adapter;
  Media media;
  explicit Installed(core::Client& c) : adapter(c), media(adapter) {}
};

}  // namespace

std::shared_ptr<Media> InstallMedia(core::Client& client) {
  auto installed = std::make_shared<Installed>(client);
  std::shared_ptr<Media> media(installed, &installed->media);
  Media::Install(media);
  return media;
}

}  // namespace kestrel::media
