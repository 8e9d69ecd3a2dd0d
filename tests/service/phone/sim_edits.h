// A contact's edit and deletion of a message it wrote, as its phone sends them: protocol messages that name the
// message by its key. The console's "edit" and "delete" and the checks of what the client sends share them.
#pragma once

#include <cstdint>
#include <string>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

// The key of a message the sender wrote into chat (from the sender's side: fromMe is set). In a group the
// participant is the sender.
WACommon::MessageKey OwnMessageKey(const std::string& chat, const std::string& id, const std::string& participant = {});

// The edit of that message to new_text: a MESSAGE_EDIT protocol message inside the edited-message wrapper, at
// timestamp_ms (0: now).
WAWebProtobufsE2E::Message EditMessage(const WACommon::MessageKey& key, const std::string& new_text,
                                       int64_t timestamp_ms = 0);

// The deletion of that message for everyone: a REVOKE protocol message.
WAWebProtobufsE2E::Message RevokeMessage(const WACommon::MessageKey& key);

}  // namespace kestrel::sim
