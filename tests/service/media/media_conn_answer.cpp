#include "tests/service/media/media_conn_answer.h"

namespace kestrel::sim {

std::shared_ptr<MediaConnScript> MediaConnScript::Install(NodeRouter& router, MediaConnAnswer answer) {
  auto script = std::make_shared<MediaConnScript>();
  script->Set(std::move(answer));
  router.SetAnswer(
      NodeMatch("iq", "w:m", "set", "media_conn"),
      [script](const binary::Node& request) -> std::optional<binary::Node> { return script->Reply(request); });
  return script;
}

void MediaConnScript::Set(MediaConnAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = std::move(answer);
}

void MediaConnScript::Hold() {
  std::lock_guard<std::mutex> g(mu_);
  hold_ = true;
}

void MediaConnScript::Release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

bool MediaConnScript::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return held_ > 0; });
}

binary::Node MediaConnScript::Reply(const binary::Node& request) {
  queries_++;
  std::unique_lock<std::mutex> g(mu_);
  // The answer as it stood when the query arrived, also when it is held.
  const MediaConnAnswer answer = answer_;
  if (hold_) {
    held_++;
    cv_.notify_all();
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return !hold_; });
  }
  if (answer.error_code != 0) return NodeRouter::ErrorFor(request, answer.error_code, "internal-server-error");
  binary::Nodes hosts;
  for (const auto& h : answer.hosts) hosts.push_back(binary::Node{"host", {{"hostname", h}}, {}});
  binary::Node conn{
      "media_conn",
      {{"auth", answer.auth}, {"ttl", std::to_string(answer.ttl)}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
      std::move(hosts)};
  return NodeRouter::ResultFor(request, {std::move(conn)});
}

}  // namespace kestrel::sim
