// Headers and hosts of requests to the media servers.
#include "protocol/media/media.h"

namespace kestrel::media {

std::vector<std::pair<std::string, std::string>> Media::webHeaders(bool allow_messenger) {
  const WebOptions web = host_.Web();
  std::string origin = allow_messenger && web.messenger ? web.messenger_base_url : web.origin;
  std::vector<std::pair<std::string, std::string>> headers{{"Origin", origin}, {"Referer", origin + "/"}};
  if (allow_messenger && !web.user_agent.empty()) headers.emplace_back("User-Agent", web.user_agent);
  return headers;
}

std::string Media::uploadHost(const MediaConn& conn, bool last) const {
  if (!conn.Hosts.empty()) return last ? conn.Hosts.back().Hostname : conn.Hosts.front().Hostname;
  // The connection is expected to name a host; the configured media host stands in.
  std::string base = host_.Web().media_base_url;
  if (auto scheme = base.find("://"); scheme != std::string::npos) base.erase(0, scheme + 3);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace kestrel::media
