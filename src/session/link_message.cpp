#include "session/link_message.h"

#include "base/format.h"
#include "protocol/media/client_adapter.h"
#include "session/file_source.h"
#include "session/handler.h"
#include "session/lark_options.h"
#include "session/link_fetch.h"
#include "session/record_senders.h"
#include "session/send_file.h"
#include "session/url_trust.h"

namespace kestrel::session {
namespace {

int64_t MaxMiB(Handler& h) { return purple_get_int(h.account, LARK_EMBED_MAX_FILE_SIZE_OPTION, 0); }

LinkFetchOptions Options(Handler& h) {
  LinkFetchOptions o;
  o.max_body = static_cast<uint64_t>(std::max<int64_t>(0, MaxMiB(h))) << 20;
  if (h.client) {
    // The account's proxy, as media requests take it: a proxied account never connects directly.
    o.apply_proxy = media::MediaClientAdapter(*h.client).HTTP().apply_proxy;
  }
  return o;
}

}  // namespace

bool may_be_link_only(Handler& h, std::string_view text) {
  return MaxMiB(h) > 0 && text.size() > 3 && text.starts_with("http");
}

bool is_link_only_message(Handler& h, const Context& ctx, std::string_view text) {
  if (!may_be_link_only(h, text)) return false;
  const std::string url(text);
  const LinkFetchOptions options = Options(h);
  auto head = head_link(ctx, url, options);
  if (!head) {
    h.log->Infof("HTTP HEAD request on '%s' failed with %#v.", url, head.error());
    return false;
  }
  if (head->status != 200) {
    h.log->Infof("HTTP HEAD request on '%s' returned status code %d.", url, head->status);
    return false;
  }
  return head->length < 0 || static_cast<uint64_t>(head->length) <= options.max_body;
}

bool send_link_message(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view text) {
  const std::string url(text);
  auto got = get_link(ctx, url, Options(h));
  if (!got) {
    if (got.error().kind == LinkError::kRequest) {
      h.log->Infof("Unable to perform HTTP GET request on '%s' due to %v.", url, got.error().error);
    } else {
      h.log->Infof("Error while downloading file from '%s': %v", url, got.error().error);
    }
    return false;
  }
  if (got->status != 200) {
    h.log->Infof("HTTP GET on '%s' returned status code %d.", url, got->status);
    return false;
  }
  // A trusted address must not lend its trust to a document it redirects to.
  const bool trusted = check_url_trust(h, url) && (got->final_url == url || check_url_trust(h, got->final_url));
  const FdSource src(got->file.fd(), got->size);
  auto sent = send_file_source(h, ctx, to, is_group, src, file_name_from_url(got->final_url), trusted);
  if (!sent) {
    h.log->Infof("Error while sending file: %s", sent.error());
    return false;
  }
  purple_display_system_message(h.account, to.ToNonAD().String(), is_group, Sprintf("%s has been forwarded.", url));
  return true;
}

}  // namespace kestrel::session
