#include "session/handler.h"

#include "base/format.h"
#include "session/profile_picture_downloader.h"

namespace kestrel::session {

Handler::Handler(PurpleAccount* account_, std::string username_, std::string user_dir_, LoggerPtr log_)
    : account(account_),
      username(std::move(username_)),
      user_dir(std::move(user_dir_)),
      log(std::move(log_)),
      tasks_(log) {}

Handler::~Handler() {
  // A handler that was never closed (a failed login) still must not leave tasks behind.
  closing_ = true;
  tasks_.Stop();
}

std::filesystem::path Handler::cache_path() const { return std::filesystem::path(user_dir) / (username + ".json"); }

bool Handler::Go(std::string name, Work fn) {
  if (closing()) return false;
  return tasks_.Go(std::move(name),
                   [self = shared_from_this(), fn = std::move(fn)](const Context& ctx) { fn(self, ctx); });
}

bool Handler::Enqueue(std::string name, std::chrono::nanoseconds timeout, Work fn, Dropped dropped) {
  if (closing()) return false;
  if (!host_worker_started_) {
    if (!Go("host requests", [](const HandlerPtr& self, const Context& ctx) { self->run_host_requests(ctx); })) {
      return false;
    }
    host_worker_started_ = true;
  }
  if (host_requests_.TrySend(HostRequest{name, timeout, std::move(fn), std::move(dropped)})) return true;
  log->Warnf("Dropping %s: %d earlier requests are still waiting.", name, host_requests_.Capacity());
  return false;
}

void Handler::run_host_requests(const Context& ctx) {
  for (;;) {
    auto request = host_requests_.Receive(ctx);
    if (!request) return;
    if (closing()) {
      if (request->dropped) RunGuarded(log, request->name, [&] { request->dropped(*this); });
      continue;
    }
    // One failing request must not end the worker: the requests after it still run.
    if (request->timeout <= kUntilClose) {
      RunGuarded(log, request->name, [&] { request->fn(shared_from_this(), ctx); });
      continue;
    }
    auto bounded = WithTimeout(ctx, request->timeout);
    RunGuarded(log, request->name, [&] { request->fn(shared_from_this(), bounded.first); });
    bounded.second();
  }
}

void Handler::start_picture_downloader() {
  if (picture_downloader_running_.exchange(true)) return;
  const bool started = Go("picture downloader", [](const HandlerPtr& self, const Context& ctx) {
    profile_picture_downloader(self, ctx);
    self->picture_downloader_running_ = false;
  });
  if (!started) picture_downloader_running_ = false;
}

void Handler::start_participant_retries() {
  if (participant_retries_running_.exchange(true)) return;
  const bool started = Go("group participant retries", [](const HandlerPtr& self, const Context& ctx) {
    run_participant_retries(*self, ctx);
    self->participant_retries_running_ = false;
  });
  if (!started) participant_retries_running_ = false;
}

void Handler::close() {
  closing_ = true;
  // Cancelling the tasks' context wakes the picture downloader and ends a connect attempt still in progress.
  tasks_.Cancel();
  if (client) {
    client->Disconnect();
    // Waits for event handlers that are running now; none start afterwards.
    client->RemoveEventHandlers();
  }
  tasks_.Wait();
  // What the worker did not reach is told now, while the host still has the connection to show it on.
  while (auto request = host_requests_.TryReceive()) {
    if (request->dropped) RunGuarded(log, request->name, [&] { request->dropped(*this); });
  }
  // A connect that completed while the tasks ended leaves the socket open.
  if (client) client->Disconnect();
  cachedMessages.Save(cache_path(), *log);
}

}  // namespace kestrel::session
