// The "group" record (one group of the list, or its end) and the system lines that group changes write into chats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/lark_message.h"

namespace kestrel::session {

// An empty jid ends the group list.
void purple_update_group(PurpleAccount* account, std::string_view jid, std::string_view name,
                         const std::vector<std::string>& participants);

// A system line in the group's chat, from sender; text is markup.
void purple_display_group_system_message(PurpleAccount* account, std::string_view group, std::string_view sender,
                                         int64_t timestamp, std::string_view text);

}  // namespace kestrel::session
