// Keys that refer to a sent or received message, and the request that asks
// the own phone to resend one.
#pragma once

#include "protocol/core/types/jid.h"
#include "store/device.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::send {

// From me unless the sender is given and is neither the own phone-number nor
// the own LID user; others in groups carry the participant.
WACommon::MessageKey BuildMessageKey(const store::Device& own, const types::JID& chat, const types::JID& sender,
                                     const std::string& id);
WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const store::Device& own, const types::JID& chat,
                                                          const types::JID& sender, const std::string& id);

}  // namespace kestrel::send
