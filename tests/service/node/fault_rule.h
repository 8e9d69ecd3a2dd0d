// Faults the router applies to nodes from the client: a rule matches a node
// (optionally only its nth occurrence) and replaces the default answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocol/core/binary/node.h"
#include "tests/service/node/node_match.h"

namespace kestrel::sim {

enum class FaultAction {
  kDrop,          // no answer, as if the node never arrived
  kDelay,         // the default answer after `delay` on the shared clock
  kReply,         // answer with `reply` (its "id" set to the request's when empty)
  kNeverAnswer,   // like drop, but recorded as pending
  kCloseClean,    // a stream end, then the connection closes
  kCloseAbrupt,   // the connection drops at once
  kStreamError,   // a "stream:error" with `code` (and `conflict` type), then the close
  kFailure,       // a "failure" node with `reason`, then the close
  kLoseAnswer,    // handled as usual (a message reaches its devices), but the answer is never sent
  kAnswerLost,    // handled as usual, then the connection drops before the answer leaves
};

struct FaultRule {
  FaultRule() = default;
  FaultRule(NodeMatch match_, int nth_, FaultAction action_, std::chrono::nanoseconds delay_ = {})
      : match(std::move(match_)), nth(nth_), action(action_), delay(delay_) {}

  NodeMatch match;
  int nth = 0;  // 0: every matching node; n: only the nth (1-based)
  FaultAction action = FaultAction::kDrop;
  std::chrono::nanoseconds delay{0};
  std::optional<binary::Node> reply;
  std::string code;      // stream error code
  std::string conflict;  // stream error conflict type
  int reason = 0;        // failure reason
  bool close_after = true;  // for stream errors and failures
  bool once = false;     // remove the rule after it fired
};

}  // namespace kestrel::sim
