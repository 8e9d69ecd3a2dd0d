// Plugin and protocol registration.
#include <gmodule.h>
#include <purple.h>

#ifdef __GLIBC__
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#endif

#include "host/account_options.h"
#include "host/buddy_list.h"
#include "host/buddy_presence.h"
#include "host/connection.h"
#include "host/file_transfer.h"
#include "host/group_chats.h"
#include "host/host_kind.h"
#include "host/message_bridge.h"
#include "host/plugin_handle.h"
#include "host/receipts.h"
#include "host/roomlist.h"
#include "host/send.h"
#include "host/settings_snapshot.h"
#include "session/lark_session.h"

#ifndef KESTREL_VERSION
#error "KESTREL_VERSION must name the plugin version"
#endif

namespace kestrel::host {
namespace {
PurplePlugin* plugin_handle = nullptr;
}  // namespace

PurplePlugin* PluginHandle() { return plugin_handle; }
void SetPluginHandle(PurplePlugin* plugin) { plugin_handle = plugin; }

}  // namespace kestrel::host

namespace {

const char* lark_list_icon(PurpleAccount*, PurpleBuddy*) { return "whatsapp"; }

GList* lark_status_types(PurpleAccount*) {
  GList* types = nullptr;
  types = g_list_append(types,
                        purple_status_type_new_full(PURPLE_STATUS_AVAILABLE, "available", nullptr, TRUE, TRUE, FALSE));
  types =
      g_list_prepend(types, purple_status_type_new_full(PURPLE_STATUS_AWAY, "unavailable", nullptr, TRUE, TRUE, FALSE));
  types =
      g_list_append(types, purple_status_type_new_full(PURPLE_STATUS_OFFLINE, "offline", nullptr, TRUE, TRUE, FALSE));
  types =
      g_list_prepend(types, purple_status_type_new_full(PURPLE_STATUS_MOBILE, "mobile", nullptr, FALSE, FALSE, TRUE));
  return types;
}

unsigned int lark_send_typing(PurpleConnection* gc, const char* who, PurpleTypingState state) {
  lark_session_send_typing(purple_connection_get_account(gc), who, state == PURPLE_TYPING ? 1 : 0);
  return 0;
}

void lark_set_chat_topic(PurpleConnection*, int, const char*) {}

void lark_flush_contacts(PurplePluginAction* action) {
  auto* gc = static_cast<PurpleConnection*>(action->context);
  lark_session_get_contacts(purple_connection_get_account(gc), 1);
}

void lark_logout(PurplePluginAction* action) {
  auto* gc = static_cast<PurpleConnection*>(action->context);
  lark_session_logout(purple_connection_get_account(gc));
}

GList* lark_actions(PurplePlugin*, gpointer) {
  GList* actions = nullptr;
  actions = g_list_append(actions, purple_plugin_action_new("Flush Contacts", lark_flush_contacts));
  actions = g_list_append(actions, purple_plugin_action_new("Logout", lark_logout));
  return actions;
}

// Every account runs about ten short-lived threads. Left to itself glibc gives threads up to eight arenas per core,
// and each arena keeps the high-water mark of whichever threads used it, so every enable/disable grows the host
// process although the live heap stays the same. Two arenas hold the whole difference; these threads mostly wait on
// the network, so they do not contend for the allocator. A limit the user set for the host is kept.
void LimitThreadArenas() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
#endif
}

gboolean lark_plugin_load(PurplePlugin*) {
  LimitThreadArenas();
  kestrel::host::RefreshLogLevels();
  return TRUE;
}

gboolean lark_plugin_unload(PurplePlugin* plugin) {
  purple_signals_disconnect_by_handle(plugin);
  lark_receipts_reset();
  kestrel::host::ForgetAllAccounts();
  kestrel::host::DropPendingMessages();
  return TRUE;
}

// Callbacks not named here stay empty, as libpurple expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PurplePluginProtocolInfo prpl_info = {
    .options = static_cast<PurpleProtocolOptions>(OPT_PROTO_NO_PASSWORD | OPT_PROTO_IM_IMAGE),
    .user_splits = nullptr,
    .protocol_options = nullptr,
    .icon_spec = {},
    .list_icon = lark_list_icon,
    .tooltip_text = lark_tooltip_text,
    .status_types = lark_status_types,
    .chat_info = lark_chat_info,
    .chat_info_defaults = lark_chat_info_defaults,
    .login = lark_login,
    .close = lark_close,
    .send_im = lark_send_im,
    .send_typing = lark_send_typing,
    .set_status = lark_set_presence,
    .add_buddy = lark_add_buddy,
    .join_chat = lark_join_chat,
    .get_chat_name = lark_get_chat_name,
    .chat_send = lark_send_chat,
    .set_chat_topic = lark_set_chat_topic,
    .find_blist_chat = lark_find_blist_chat,
    .roomlist_get_list = lark_roomlist_get_list,
    .send_file = lark_send_file,
    .new_xfer = lark_new_xfer,
    .struct_size = sizeof(PurplePluginProtocolInfo),
    .get_cb_alias = lark_get_cb_alias,
    .chat_send_file = lark_chat_send_file,
};

PurplePluginInfo plugin_info = {
    .magic = PURPLE_PLUGIN_MAGIC,
    .major_version = 2,
    .minor_version = 14,
    .type = PURPLE_PLUGIN_PROTOCOL,
    .ui_requirement = nullptr,
    .flags = 0,
    .dependencies = nullptr,
    .priority = PURPLE_PRIORITY_DEFAULT,
    .id = const_cast<char*>("prpl-vireo-kestrel"),
    .name = const_cast<char*>("WhatsApp (kestrel)"),
    .version = const_cast<char*>(KESTREL_VERSION),
    .summary = const_cast<char*>(""),
    .description = const_cast<char*>(""),
    .author = const_cast<char*>("The kestrel developers"),
    .homepage = const_cast<char*>(""),
    .load = lark_plugin_load,
    .unload = lark_plugin_unload,
    .destroy = nullptr,
    .ui_info = nullptr,
    .extra_info = &prpl_info,
    .prefs_info = nullptr,
    .actions = lark_actions,
};
#pragma GCC diagnostic pop

}  // namespace

extern "C" __attribute__((visibility("default"))) gboolean purple_init_plugin(PurplePlugin* plugin) {
  kestrel::host::SetPluginHandle(plugin);
  plugin->info = &plugin_info;
  if (plugin->handle != nullptr) g_module_make_resident(static_cast<GModule*>(plugin->handle));
  // BitlBee hands an account's password to libpurple only for protocols that take one, and makes a new libpurple
  // account at every login: there the stored credentials travel as the password, so the protocol asks for one.
  if (lark_host_is_bitlbee()) {
    prpl_info.options = static_cast<PurpleProtocolOptions>(prpl_info.options & ~OPT_PROTO_NO_PASSWORD);
  }
  prpl_info.protocol_options = lark_add_account_options(prpl_info.protocol_options);
  return purple_plugin_register(plugin);
}
