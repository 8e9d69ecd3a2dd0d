// The user-sync ("usync") query and the parsers of its answers. The parsers
// take remote input: every list they build is bounded.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/e2e/device_cache.h"

namespace kestrel::social {

// An answer listing more users than this is refused; queries ask for far fewer.
inline constexpr size_t kMaxUsyncUsers = 10000;
using e2e::kMaxDevicesPerUser;

struct UsyncExtras {
  bool privacy_tokens = false;
  std::vector<std::pair<types::JID, std::string>> bot_personas;  // (bot user, persona id)
};

struct UserInfo {
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<types::JID> Devices;
  types::JID LID;
};

// The devices of user listed in a "devices" node; hosted devices move to the
// hosted servers. Past kMaxDevicesPerUser the list is an error.
Result<std::vector<types::JID>> ParseDeviceList(const types::JID& user, const binary::Node& devices);
// The "device" children of one user of an "fbid:devices" answer.
Result<std::vector<types::JID>> ParseFBDeviceList(const types::JID& user, const binary::Node& user_node);
// A verified business name from a "business" node; none when it has no certificate bytes.
Result<std::optional<types::VerifiedName>> ParseVerifiedName(const binary::Node& business);

struct ParsedUserInfo {
  std::map<types::JID, UserInfo> users;
  std::vector<std::string> warnings;  // verified names that failed to parse
};
// The users of a full usync answer's list.
Result<ParsedUserInfo> ParseUserInfoList(const binary::Node& list);

// One (user, devices) pair per "user" of a device query's list.
Result<std::vector<std::pair<types::JID, std::vector<types::JID>>>> ParseUserDevicesList(const binary::Node& list);

}  // namespace kestrel::social
