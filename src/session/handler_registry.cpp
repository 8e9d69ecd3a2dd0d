/*
 * Holds one strong reference per account in a plain map without a lock, so an entry keeps its
 * handler alive until Remove.
 */
#include "session/handler_registry.h"

namespace kestrel::session {

HandlerRegistry& HandlerRegistry::Get() {
  static HandlerRegistry registry;
  return registry;
}

HandlerPtr HandlerRegistry::Find(PurpleAccount* account) const {
  auto it = handlers_.find(account);
  return it == handlers_.end() ? nullptr : it->second;
}

void HandlerRegistry::Add(const HandlerPtr& handler) { handlers_[handler->account] = handler; }

void HandlerRegistry::Remove(PurpleAccount* account) { handlers_.erase(account); }

// fn must not call Add or Remove, since erasing the current entry breaks the loop.
void HandlerRegistry::ForEach(const std::function<void(const HandlerPtr&)>& fn) const {
  for (const auto& [account, handler] : handlers_) fn(handler);
}

}  // namespace kestrel::session
