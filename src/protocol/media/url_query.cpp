#include "protocol/media/url_query.h"

#include "protocol/core/proxy_url.h"

namespace kestrel::media {

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += core::PercentEncode(k) + "=" + core::PercentEncode(v);
  }
  return out;
}

}  // namespace kestrel::media
