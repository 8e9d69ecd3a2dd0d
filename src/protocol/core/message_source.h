// Chat, sender and the other metadata of an incoming stanza, read from its
// attributes and small child nodes. Free functions over the own addresses, so
// that the parser can be used (and fuzzed) without a connected client.
#pragma once

#include <functional>
#include <optional>

#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"

namespace kestrel::core {

// The device's own addresses; without an ID nothing can be parsed.
struct OwnAddresses {
  std::optional<types::JID> ID;
  types::JID LID;
};

// True when jid names the own account: a phone-number address compared with
// the own phone number, a LID address with the own LID, never across the two.
bool IsOwnUser(const OwnAddresses& own, const types::JID& jid);

// The attribute errors come back as one list.
Result<types::MessageSource> ParseMessageSource(const OwnAddresses& own, const binary::Node& node,
                                                bool requireParticipant);

// Reads a "verified_name" child; supplied by the users module.
using VerifiedNameParser = std::function<Result<std::optional<types::VerifiedName>>(const binary::Node& child)>;

// The source with requireParticipant set, then id, time and the rest. Problems
// inside bot, meta and verified_name children are logged and leave the field empty.
Result<types::MessageInfo> ParseMessageInfo(const OwnAddresses& own, const binary::Node& node, const LoggerPtr& log,
                                            const VerifiedNameParser& verified_name = nullptr);

// The child's fields; the attribute errors as one error.
Result<types::MsgBotInfo> ParseMsgBotInfo(const binary::Node& node);
Result<types::MsgMetaInfo> ParseMsgMetaInfo(const binary::Node& node);

}  // namespace kestrel::core
