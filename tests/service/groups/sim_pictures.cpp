#include "tests/service/groups/sim_pictures.h"

#include "base/format.h"

namespace kestrel::sim {

const Bytes& SimPreviewPicture() {
  static const Bytes png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                            0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                            0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
                            0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
                            0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return png;
}

const Bytes& SimFullPicture() {
  static const Bytes png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                            0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
                            0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60,
                            0x60, 0xf8, 0x0f, 0x46, 0x60, 0x0a, 0x00, 0x17, 0xf6, 0x03, 0xfd, 0x7e, 0xeb, 0x37, 0xf3,
                            0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return png;
}

Result<std::unique_ptr<SimPictures>> SimPictures::Start(NodeRouter& router) {
  std::unique_ptr<SimPictures> p(new SimPictures());
  auto tls = MakeTestTls();
  if (!tls) return Fail(tls.error());
  p->tls_ = std::move(*tls);
  auto server = MediaServer::Start(p->tls_);
  if (!server) return Fail(server.error());
  p->server_ = std::move(*server);
  SimPictures* self = p.get();
  p->server_->AddRoute("/pp/", [self](const MediaRequest& request) { return self->Serve(request); });
  router.SetAnswer(NodeMatch{"iq", "w:profile:picture", "get"},
                   [self](const binary::Node& iq) { return self->AnswerQuery(iq); });
  return p;
}

void SimPictures::SetPicture(const std::string& jid, const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  ids_[jid] = id;
}

void SimPictures::FailNextDownload(Fault fault, int status, size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back({fault, status, size});
}

std::vector<std::string> SimPictures::Queries() const {
  std::lock_guard<std::mutex> g(mu_);
  return queries_;
}

std::vector<std::string> SimPictures::Downloads() const {
  std::lock_guard<std::mutex> g(mu_);
  return downloads_;
}

std::optional<binary::Node> SimPictures::AnswerQuery(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  const binary::Node* picture = iq.FindChildByTag({"picture"});
  const std::string target = AttrText(iq, "target");
  if (picture == nullptr || AttrText(*picture, "query") != "url" || AttrText(iq, "to") != "s.whatsapp.net") {
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  const std::string type = AttrText(*picture, "type");
  const std::string existing = AttrText(*picture, "id");
  queries_.push_back(target + " " + type + " " + existing);
  auto it = ids_.find(target);
  const std::string id = it == ids_.end() ? "pic-1" : it->second;
  binary::AttrMap a;
  if (existing == id) {
    a["status"] = "304";
    return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"picture", std::move(a), {}}});
  }
  const std::string path = Sprintf("/pp/%s/%s", type, id);
  a["id"] = id;
  a["type"] = type;
  a["url"] = Sprintf("https://127.0.0.1:%d%s?oh=sim", server_->port(), path);
  a["direct_path"] = path;
  return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"picture", std::move(a), {}}});
}

RouteAnswer SimPictures::Serve(const MediaRequest& request) {
  std::lock_guard<std::mutex> g(mu_);
  RouteAnswer answer;
  const std::string path = request.target.substr(0, request.target.find('?'));
  auto record = [&](RouteAnswer a) {
    downloads_.push_back(path.substr(4) + " " + std::to_string(a.status));
    return a;
  };
  if (!faults_.empty()) {
    PendingFault f = faults_.front();
    faults_.erase(faults_.begin());
    switch (f.fault) {
      case Fault::kStatus:
        answer.status = f.status;
        answer.body = "<html><body>Not here</body></html>";
        return record(answer);
      case Fault::kOversize:
        answer.body.assign(f.size, 'x');
        return record(answer);
      case Fault::kNotAnImage:
        answer.body = "<html><body>This is not a picture</body></html>";
        return record(answer);
      case Fault::kHangUp:
        answer.hang_up = true;
        return record(answer);
    }
  }
  if (request.method != "GET") {
    answer.status = 405;
    return record(answer);
  }
  auto since = request.headers.find("if-modified-since");
  if (since != request.headers.end() && since->second == kSimPictureLastModified) {
    answer.status = 304;
    return record(answer);
  }
  const Bytes& png = path.starts_with("/pp/preview/") ? SimPreviewPicture() : SimFullPicture();
  answer.body.assign(png.begin(), png.end());
  answer.headers.emplace_back("Last-Modified", kSimPictureLastModified);
  answer.headers.emplace_back("Content-Type", "image/png");
  return record(answer);
}

}  // namespace kestrel::sim
