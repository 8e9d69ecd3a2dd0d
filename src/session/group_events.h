// Group events from the client: a group the account joined, and changes of a group's members, subject and topic.
#pragma once

#include "protocol/core/types/events/group.h"

namespace kestrel::session {

class Handler;

void handle_joined_group(Handler& h, const events::JoinedGroup& event);
void handle_group_info(Handler& h, const events::GroupInfo& event);

}  // namespace kestrel::session
