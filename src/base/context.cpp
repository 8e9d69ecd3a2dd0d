/*
 * Carries cancellation, deadlines and values down a tree of shared states. Each child holds its
 * parent strongly, while the parent reaches the child only through a callback with a weak pointer,
 * so there is no ownership cycle. Ending a state runs its callbacks, which end the children in
 * turn with the same error. A default context has no state and never ends.
 */
#include "base/context.h"

namespace kestrel {

Context::Context() = default;

bool Context::Done() const { return state_ && state_->Done(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return state_->Err();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  return state_->OnDone(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  if (state_ && id != 0) state_->RemoveOnDone(id);
}

// The nearest state with the key wins, so a child's value hides its parent's. A null key, as
// cancel and deadline states have, never matches.
std::shared_ptr<void> Context::Value(const void* key) const {
  for (auto* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

ContextState::ContextState(std::shared_ptr<ContextState> p, std::optional<Context::Clock::time_point> d,
                           const void* k, std::shared_ptr<void> v)
    : parent(std::move(p)), deadline(d), key(k), value(std::move(v)) {}

ContextState::~ContextState() {
  if (parent && parent_hook_ != 0) parent->RemoveOnDone(parent_hook_);
}

// Needs a shared_ptr that already owns this state, so it is called after make_shared and not from
// the constructor. The raw parent pointer is used only once the lock succeeds, when the child
// itself keeps the parent alive.
void ContextState::Attach() {
  if (!parent) return;
  std::weak_ptr<ContextState> self = weak_from_this();
  parent_hook_ = parent->OnDone([self, p = parent.get()] {
    if (auto s = self.lock()) s->Cancel(*p->Err());
  });
}

void ContextState::CheckDeadline() {
  if (deadline && Context::Clock::now() >= *deadline) Cancel(kErrDeadlineExceeded);
}

void ContextState::Cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (err_) return;
    err_ = why;
    callbacks.swap(callbacks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  // Callbacks run without the lock, since they may call back into this state. Only the first
  // Cancel gets here; later reasons are dropped.
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> g(mu_);
    firing_ = false;
  }
  fired_cv_.notify_all();
}

bool ContextState::Done() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (err_) return true;
  }
  // A passed deadline is noticed when someone asks, and the callbacks then run on the asking
  // thread. Cancel takes the mutex itself, so it must not be held here.
  CheckDeadline();
  if (parent && parent->Done()) Cancel(*parent->Err());
  std::lock_guard<std::mutex> g(mu_);
  return err_.has_value();
}

std::optional<Error> ContextState::Err() {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

uint64_t ContextState::OnDone(std::function<void()> fn) {
  if (Done()) {
    fn();
    return 0;
  }
  std::unique_lock<std::mutex> g(mu_);
  // The state may have ended since Done() returned. Without this second look the callback would
  // join a map that Cancel has already emptied, and would never run.
  if (err_) {
    g.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void ContextState::RemoveOnDone(uint64_t id) {
  std::unique_lock<std::mutex> g(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Waits out callbacks running on another thread, so that on return the removed one is no longer
  // in use. The firing thread itself must not wait, or a callback that removes itself would block
  // forever.
  if (firing_ && firing_thread_ != std::this_thread::get_id()) {
    fired_cv_.wait(g, [this] { return !firing_; });
  }
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>(parent.state_, parent.Deadline(), nullptr, nullptr);
  s->Attach();
  // The cancel function does not keep the state alive; once the state is gone, calling it does
  // nothing.
  std::weak_ptr<ContextState> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(kErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point d) {
  auto pd = parent.Deadline();
  // A child cannot outlast its parent: with 5 s left on the parent, asking for 10 s gives 5 s.
  if (pd && *pd < d) d = *pd;
  auto s = std::make_shared<ContextState>(parent.state_, d, nullptr, nullptr);
  s->Attach();
  std::weak_ptr<ContextState> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(kErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = std::make_shared<ContextState>(parent.state_, parent.Deadline(), key, std::move(value));
  s->Attach();
  return Context(s);
}

}  // namespace kestrel
