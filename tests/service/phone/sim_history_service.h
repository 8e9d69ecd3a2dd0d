// kestrel-sim's own phone after it linked a companion: once the companion
// logged in with its new device, the phone sends it the history of the
// account as inline history-sync notifications (push names of the contacts,
// and a conversation whose poll secret and LID mapping the companion needs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"

namespace kestrel {
class TaskGroup;
}

namespace kestrel::sim {

// The poll from history that the console's contact can vote on ("vote NAME").
inline constexpr std::string_view kHistoryPollID = "3EB0HISTORYPOLL1";
inline constexpr std::string_view kHistoryPollName = "Lunch?";
// A name known only from history: no contact of the simulator writes with it.
inline constexpr std::string_view kHistoryOnlyJID = "15550004444@s.whatsapp.net";
inline constexpr std::string_view kHistoryOnlyName = "Carol History";

// The secret of the history poll, shared with the console that seals votes.
std::string HistoryPollSecret();

// The history, sent now from own_phone to the companion.
Status SendHistoryNow(NodeRouter& router, PreKeyServer& prekeys, SimContact& own_phone, const types::JID& companion,
                      const std::vector<std::shared_ptr<SimContact>>& contacts);

// Watches router for linkings (the companion's pair-device-sign answer) and
// sends the history from own_phone after the next login. Runs in tasks;
// router, prekeys and the contacts must outlive it.
void SendHistoryAfterLinking(NodeRouter& router, TaskGroup& tasks, PreKeyServer& prekeys,
                             std::shared_ptr<SimContact> own_phone, types::JID companion,
                             std::vector<std::shared_ptr<SimContact>> contacts);

}  // namespace kestrel::sim
