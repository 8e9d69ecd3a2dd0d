// "group" nodes to GroupInfo records, and the pieces that group change
// notifications share with them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/group_info.h"

namespace kestrel::groups {

// Far above the service's own group size limit: a longer list from the
// network is cut here rather than grown without bound.
inline constexpr size_t kMaxGroupParticipants = 10000;

// The group, and the error list of its missing required attributes (the
// record is still as full as the node allowed).
struct ParsedGroup {
  types::GroupInfo Info;
  std::optional<kestrel::Error> Missing;
};

ParsedGroup parseGroupNode(const binary::Node& node, Logger& log);

// One "participant" child; missing required attributes are collected in ag.
types::GroupParticipant parseParticipant(const binary::Node& node, binary::AttrUtility& ag);

// The other group of a link or unlink change.
Result<types::GroupLinkTarget> parseGroupLinkTarget(const binary::Node& node);

// The text of a node's content, whether it came as bytes or as text.
std::optional<std::string> ContentText(const binary::Node& node);

}  // namespace kestrel::groups
