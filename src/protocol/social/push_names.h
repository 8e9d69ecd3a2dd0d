// Contact names that arrive with messages (push names, verified business
// names) and with history sync.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/e2e/users_host.h"

namespace kestrel::social {

struct HistoryPushName {
  std::string ID;
  std::string PushName;
};

class PushNames {
 public:
  explicit PushNames(e2e::UsersHost& host) : host_(host) {}

  // Callers run these in a task of their own per message.
  void updatePushName(const Context& ctx, const types::JID& user, const types::JID& alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const Context& ctx, const std::vector<HistoryPushName>& names);

 private:
  // The alternate JID to store the name under too: the given one, else the store's.
  types::JID altOf(const Context& ctx, const types::JID& user, const types::JID& alt);

  e2e::UsersHost& host_;
};

}  // namespace kestrel::social
