// The process-wide map from host account to its handler. Only entry points touch it, on the host's main loop.
#pragma once

#include <functional>
#include <map>

#include "session/handler.h"

namespace kestrel::session {

class HandlerRegistry {
 public:
  static HandlerRegistry& Get();

  HandlerPtr Find(PurpleAccount* account) const;
  void Add(const HandlerPtr& handler);
  void Remove(PurpleAccount* account);
  // Every handler, for checks across accounts.
  void ForEach(const std::function<void(const HandlerPtr&)>& fn) const;

 private:
  std::map<PurpleAccount*, HandlerPtr> handlers_;
};

}  // namespace kestrel::session
