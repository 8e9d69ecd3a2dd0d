// One request to the server: an "iq" node with an id, a namespace and a type.
#pragma once

#include <chrono>
#include <string>

#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"

namespace kestrel::core {

inline constexpr std::string_view kIQGet = "get";
inline constexpr std::string_view kIQSet = "set";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{75};

struct InfoQuery {
  std::string Namespace;
  std::string Type;
  types::JID To;
  types::JID Target;
  std::string ID;  // generated when empty
  std::string SMaxID;
  binary::Value Content;
  std::chrono::nanoseconds Timeout{0};  // 0: the default of 75 seconds
  bool NoRetry = false;
};

}  // namespace kestrel::core
