#include "session/link_message.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "protocol/media/http_fetch.h"
#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {

namespace {

// The main loop may be waiting for this request ("internal" echo): it must not take long.
constexpr long kHeadTimeoutSeconds = 15;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

bool is_link_only_message(Handler& h, std::string_view text) {
  const int64_t max_mib = purple_get_int(h.account, LARK_EMBED_MAX_FILE_SIZE_OPTION, 0);
  if (max_mib <= 0 || text.size() <= 3 || !text.starts_with("http")) return false;
  const std::string url(text);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    h.log->Infof("HTTP HEAD request on '%s' failed with %#v.", url, "curl_easy_init failed");
    return false;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  media::UseSharedTrust(curl.get(), nullptr);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    h.log->Infof("HTTP HEAD request on '%s' failed with %#v.", url, std::string(curl_easy_strerror(rc)));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    h.log->Infof("HTTP HEAD request on '%s' returned status code %d.", url, status);
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length <= (max_mib << 20);  // an unknown length (-1) counts as small enough
}

bool send_link_message(Handler& h, const Context&, const types::JID&, bool, std::string_view) {
  // Stand-in until linked files are fetched and sent as files: the link goes out as text.
  h.log->Infof("Error while sending file: %s", "sending linked files is not supported yet");
  return false;
}

}  // namespace kestrel::session
