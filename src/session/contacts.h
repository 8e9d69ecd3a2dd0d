// The contact list of the host: the contact collection pulled from the server, every stored contact as a buddy name,
// and the names of chat participants.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "protocol/core/types/events/appstate.h"
#include "store/store_types.h"

namespace kestrel::session {

class Handler;

// How long the contact task may take, the fetch of the collection included.
inline constexpr std::chrono::seconds kContactTaskTimeout{60};

// The first non-empty of the full, first, business and push name; empty when the contact has none.
std::string best_contact_name(const store::ContactInfo& contact);

// The contact task, on the handler's worker: fetches the contact collection (a full sync when asked), then sends a
// "name" record per stored contact and the final one that completes the host connection. No final record when the
// store cannot be read.
void get_contacts(Handler& h, const Context& ctx, bool full_refresh);

// Queues the contact task; when it cannot be queued, the final record is sent at once so that the host connection
// still completes.
void start_get_contacts(Handler& h, bool full_refresh);

// A contact changed on the phone (through the app-state sync): its buddy gets the best name the store now has.
void handle_contact_change(Handler& h, const events::Contact& e);

// A participant's name from the device store, read on the main loop; nothing when the text is no address or the
// contact has no name.
std::optional<std::string> get_display_name(Handler& h, std::string_view who);
// Whether name is one of the stored contact's names; false when the store cannot tell.
bool contact_has_name(Handler& h, std::string_view who, std::string_view name);

}  // namespace kestrel::session
