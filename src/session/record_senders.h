// Builders of the records the session hands to the host. Each one fills a zeroed record with malloc'd copies of its
// texts and passes it to lark_process_message_bridge; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "session/lark_message.h"

namespace kestrel::session {

// A malloc'd copy the host frees with g_free.
char* CopyText(std::string_view text);

// fatal: 1 ends the host connection without reconnect, 0 lets the host reconnect.
void purple_error(PurpleAccount* account, std::string_view text, bool fatal);
// level: the host's debug levels (1 misc, 2 info, 3 warning, 4 error).
void purple_debug(int level, std::string_view text);
// png may be empty; the record then carries no blob.
void purple_display_qrcode(PurpleAccount* account, std::string_view pairing_code, std::string_view qr_data,
                           std::string_view qr_terminal, ByteView png);
void purple_pairing_succeeded(PurpleAccount* account);
void purple_set_credentials(PurpleAccount* account, std::string_view credentials);
// The connection is up; own_name is the user's push name, which the host shows as the connection's name.
void purple_connected(PurpleAccount* account, std::string_view own_name = {});
void purple_update_name(PurpleAccount* account, std::string_view jid, std::string_view name);
void purple_display_text_message(PurpleAccount* account, std::string_view chat, bool is_group, bool is_outgoing,
                                 std::string_view sender, std::optional<std::string_view> push_name,
                                 std::optional<std::string_view> message_id, int64_t timestamp, std::string_view text);
// A line the host shows as coming from the system, in the conversation of chat.
void purple_display_system_message(PurpleAccount* account, std::string_view chat, bool is_group, std::string_view text);

}  // namespace kestrel::session
