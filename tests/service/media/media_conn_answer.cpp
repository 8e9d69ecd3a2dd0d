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

binary::Node MediaConnScript::Reply(const binary::Node& request) {
  queries_++;
  std::lock_guard<std::mutex> g(mu_);
  binary::Nodes hosts;
  for (const auto& h : answer_.hosts) hosts.push_back(binary::Node{"host", {{"hostname", h}}, {}});
  binary::Node conn{
      "media_conn",
      {{"auth", answer_.auth}, {"ttl", std::to_string(answer_.ttl)}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
      std::move(hosts)};
  return NodeRouter::ResultFor(request, {std::move(conn)});
}

}  // namespace kestrel::sim
