#include "host/connection.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <string>

#include "host/attachment_download.h"
#include "host/callback_guard.h"
#include "host/connection_data.h"
#include "host/host_kind.h"
#include "host/message_bridge.h"
#include "host/plugin_handle.h"
#include "host/receipts.h"
#include "host/roomlist.h"
#include "host/settings_snapshot.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace {

struct ProxyAddress {
  bool supported = true;
  std::string address;    // empty without a proxy
  std::string printable;  // the address without its password
};

ProxyAddress ReadProxy(PurpleAccount* account) {
  ProxyAddress proxy;
  PurpleProxyInfo* info = purple_proxy_get_setup(account);
  if (info == nullptr || purple_proxy_info_get_type(info) == PURPLE_PROXY_NONE) {
    purple_debug_info("kestrel",
                      "No proxy is set in the host. The platform's HTTP stack may still honour the https_proxy "
                      "environment variable.\n");
    return proxy;
  }
  if (purple_proxy_info_get_type(info) != PURPLE_PROXY_SOCKS5) {
    proxy.supported = false;
    return proxy;
  }
  const char* user = purple_proxy_info_get_username(info);
  const char* password = purple_proxy_info_get_password(info);
  const char* host = purple_proxy_info_get_host(info);
  // Escaped so that an "@", ":" or "/" in a credential cannot move the host part of the URL.
  std::string credentials;
  std::string printable_credentials;
  if (user != nullptr && *user != '\0') {
    char* escaped_user = g_uri_escape_string(user, nullptr, FALSE);
    credentials = escaped_user;
    printable_credentials = escaped_user;
    g_free(escaped_user);
    if (password != nullptr && *password != '\0') {
      char* escaped_password = g_uri_escape_string(password, nullptr, FALSE);
      credentials += std::string(":") + escaped_password;
      g_free(escaped_password);
    }
    credentials += "@";
    printable_credentials += "@";
  }
  std::string where = std::string(host != nullptr ? host : "") + ":" + std::to_string(purple_proxy_info_get_port(info));
  proxy.address = "socks5://" + credentials + where;
  proxy.printable = "socks5://" + printable_credentials + where;
  purple_debug_info("kestrel", "Using proxy address %s.\n", proxy.printable.c_str());
  return proxy;
}

}  // namespace

namespace {

void Login(PurpleAccount* account, PurpleConnection* gc) {
  gc->flags =
      static_cast<PurpleConnectionFlags>(gc->flags | PURPLE_CONNECTION_NO_BGCOLOR | PURPLE_CONNECTION_NO_FONTSIZE);
  // BitlBee strips the markup of messages only for protocols that say they speak it, and escapes what its users
  // type for them; other hosts keep their own formatting choices.
  if (lark_host_is_bitlbee()) gc->flags = static_cast<PurpleConnectionFlags>(gc->flags | PURPLE_CONNECTION_HTML);
  purple_connection_set_state(gc, PURPLE_CONNECTING);

  auto* data = g_new0(lark_connection_data, 1);
  data->connected_at = static_cast<int64_t>(time(nullptr)) - 1;
  purple_connection_set_protocol_data(gc, data);
  kestrel::host::SnapshotAccount(account);
  kestrel::host::WatchBuddyList(kestrel::host::PluginHandle());

  ProxyAddress proxy = ReadProxy(account);
  if (!proxy.supported) {
    purple_connection_error_reason(gc, PURPLE_CONNECTION_ERROR_OTHER_ERROR,
                                   "socks5 is the only supported proxy scheme.");
    return;
  }

  const char* credentials = purple_account_get_string(account, LARK_CREDENTIALS_KEY, nullptr);
  if (credentials == nullptr) credentials = purple_account_get_password(account);
  lark_session_login(account, purple_user_dir(), purple_account_get_username(account), credentials,
                     proxy.address.empty() ? nullptr : proxy.address.c_str());
  lark_receipts_init(kestrel::host::PluginHandle());
}

}  // namespace

void lark_login(PurpleAccount* account) noexcept {
  PurpleConnection* gc = purple_account_get_connection(account);
  if (!kestrel::host::GuardedVoid("login", [&] { Login(account, gc); })) {
    purple_connection_error_reason(gc, PURPLE_CONNECTION_ERROR_OTHER_ERROR, "Login failed due to an internal error.");
  }
}

void lark_close(PurpleConnection* gc) noexcept {
  PurpleAccount* account = purple_connection_get_account(gc);
  kestrel::host::GuardedVoid("close", [&] {
    lark_session_close(account, purple_user_dir(), purple_account_get_username(account));
    kestrel::host::FlushClosingNotices(account);
    kestrel::host::CloseAttachmentDownloads(account);
    kestrel::host::ForgetAccount(account);
    lark_roomlist_finish(gc);  // a group list still in progress never ends now
  });
  auto* data = static_cast<lark_connection_data*>(purple_connection_get_protocol_data(gc));
  purple_connection_set_protocol_data(gc, nullptr);
  g_free(data);
#ifdef __GLIBC__
  // The account's threads have ended, but the allocator keeps what they freed in their arenas; without this the
  // host process stays megabytes above its level before the account was enabled.
  malloc_trim(0);
#endif
}
