/*
 * Answers a client's user lookups, picture queries and privacy requests from tables held in
 * memory, and pushes related notifications. The constructor registers the Answer methods with the
 * router; when a matching iq arrives, they take mu_, check its shape and build the reply from
 * users_, picture_answers_ or privacy_. Departures from the expected shape go to violations_ as
 * text, often while a normal answer is still sent, so a test has to read Violations as well as the
 * client's result. The Push methods go the other way: they build a notification with an id from
 * NextID and hand it to the router.
 */
#include "tests/service/users/users_service.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "protocol/core/types/jid.h"

namespace kestrel::sim {
namespace {

// Seven days in seconds (7 * 24 * 3600). AnswerPrivacy divides token times by it to get a week
// number.
constexpr int64_t kWeek = 604800;

// JIDs go on the wire as JID values, not as text.
types::JID J(const std::string& text) { return types::ParseJID(text).value_or(types::JID()); }

std::string Text(const binary::Node& node, std::string_view key) { return AttrText(node, key); }

// Strips agent and device from a JID text ("123.0:4@s.whatsapp.net" -> "123@s.whatsapp.net").
std::string Bare(const std::string& jid) {
  const auto at = jid.find('@');
  if (at == std::string::npos) return jid;
  std::string user = jid.substr(0, at);
  // Cuts at the first dot or colon, so "123:4@lid" becomes "123@lid". A user part with neither is
  // kept whole, because substr accepts npos as its length.
  user = user.substr(0, user.find_first_of(".:"));
  return user + jid.substr(at);
}

// Text without an "@" comes back whole here, whereas ServerPart returns an empty string for it.
std::string UserPart(const std::string& jid) { return jid.substr(0, jid.find('@')); }
std::string ServerPart(const std::string& jid) {
  const auto at = jid.find('@');
  return at == std::string::npos ? std::string() : jid.substr(at + 1);
}

binary::Node Notification(std::string id, const std::string& type, const std::string& from, int64_t t,
                          binary::Nodes children, binary::AttrMap extra = {}) {
  // The extra attributes go in first, so the four set below win when a key appears in both.
  binary::AttrMap attrs = std::move(extra);
  attrs["id"] = std::move(id);
  attrs["type"] = type;
  attrs["from"] = J(from);
  attrs["t"] = std::to_string(t);
  return binary::Node{"notification", std::move(attrs), std::move(children)};
}

}  // namespace

UsersService::UsersService(NodeRouter& router, std::string picture_base, bool pictures)
    : router_(router), picture_base_(std::move(picture_base)) {
  // The handlers capture this, so the object must stay alive for as long as the router may call
  // them.
  router_.SetAnswer(NodeMatch("iq", "usync", "get"), [this](const binary::Node& iq) { return AnswerUsync(iq); });
  // With pictures off, no picture handler is registered here, which leaves those queries to
  // whatever else the router has.
  if (pictures) {
    router_.SetAnswer(NodeMatch("iq", "w:profile:picture", "get"),
                      [this](const binary::Node& iq) { return AnswerPicture(iq); });
  }
  // Registered without an iq type, unlike the two above, because AnswerPrivacy itself tells
  // reading the settings from issuing tokens.
  router_.SetAnswer(NodeMatch("iq", "privacy"), [this](const binary::Node& iq) { return AnswerPrivacy(iq); });
}

// Adding a user may move the elements of users_, so a pointer from Find is valid only while mu_
// stays locked.
void UsersService::AddUser(SimUser user) {
  std::lock_guard<std::mutex> g(mu_);
  users_.push_back(std::move(user));
}

void UsersService::SetPictureAnswer(const std::string& jid_text, PictureAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  picture_answers_[jid_text] = answer;
}

void UsersService::SetPrivacy(std::map<std::string, std::string> categories) {
  std::lock_guard<std::mutex> g(mu_);
  privacy_ = std::move(categories);
}

void UsersService::SetPrivacyCategory(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(mu_);
  privacy_[name] = value;
}

void UsersService::FailIssues(int n) {
  std::lock_guard<std::mutex> g(mu_);
  // Sets the number of failures still to come and does not add to an earlier one; 0 switches them
  // off.
  fail_issues_ = n;
}

int UsersService::UsyncQueriesFor(const std::string& jid_text) const {
  std::lock_guard<std::mutex> g(mu_);
  // The lookup is by the exact JID text the client sent. A user asked for by phone number and by
  // LID therefore has two separate counts.
  auto it = usync_per_user_.find(jid_text);
  return it == usync_per_user_.end() ? 0 : it->second;
}

int UsersService::UsyncCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return usync_count_;
}

std::map<std::string, Bytes> UsersService::UsyncTokens() const {
  std::lock_guard<std::mutex> g(mu_);
  return usync_tokens_;
}

std::vector<IssuedToken> UsersService::Issued() const {
  std::lock_guard<std::mutex> g(mu_);
  return issued_;
}

std::vector<binary::Node> UsersService::PictureQueries() const {
  std::lock_guard<std::mutex> g(mu_);
  return picture_queries_;
}

std::vector<std::string> UsersService::Violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

// Does not lock: the Answer methods call it with mu_ already held, and locking the same std::mutex
// again from that thread is undefined behavior.
void UsersService::Violation(std::string text) { violations_.push_back(std::move(text)); }

// Takes mu_ itself, so it must not be called with the lock held. The first id is "users-1".
std::string UsersService::NextID() {
  std::lock_guard<std::mutex> g(mu_);
  return "users-" + std::to_string(++next_id_);
}

// Sorting first makes the hash independent of the order in which devices are listed. The sorted
// texts are joined without separators and hashed with SHA-256, and the first 6 bytes are written
// as base64. Six bytes give exactly 8 characters without padding, so the result is "2:" and 8
// characters.
std::string UsersService::DeviceHash(const std::vector<std::string>& ad_texts) {
  std::vector<std::string> sorted = ad_texts;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& t : sorted) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char b64[16] = {};
  const int n = EVP_EncodeBlock(b64, digest, 6);
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "2:" + out;
}

std::vector<std::string> UsersService::DeviceTexts(const std::string& user, bool lid) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& u : users_) {
    if (u.pn != user && u.lid != user) continue;
    for (int d : u.devices) {
      const bool hosted = std::find(u.hosted.begin(), u.hosted.end(), d) != u.hosted.end();
      const std::string server = lid ? (hosted ? "hosted.lid" : "lid") : (hosted ? "hosted" : "s.whatsapp.net");
      out.push_back((lid ? u.lid : u.pn) + ".0:" + std::to_string(d) + "@" + server);
    }
  }
  return out;
}

// Compares the user part with both addresses and ignores the server. The caller must hold mu_
// while it uses the returned pointer, which points into users_. The first match wins, and null
// means unknown.
const SimUser* UsersService::Find(const std::string& jid_text) const {
  const std::string user = UserPart(jid_text);
  for (const auto& u : users_) {
    // Without the check for an empty lid, a JID with an empty user part would match a user who has
    // no LID.
    if (u.pn == user || (!u.lid.empty() && u.lid == user)) return &u;
  }
  return nullptr;
}

// Goes through the children of the query in order and adds one answer for each tag it knows. Other
// tags are skipped without an error, and so is "lid" for a user who has none.
binary::Node UsersService::UserNode(const SimUser& user, bool lid_form, const binary::Node& query) const {
  const std::string jid = (lid_form ? user.lid + "@lid" : user.pn + "@s.whatsapp.net");
  binary::Nodes content;
  for (const auto& q : query.GetChildren()) {
    if (q.Tag == "devices") {
      binary::Nodes devices;
      for (int d : user.devices) {
        binary::AttrMap a;
        a["id"] = std::to_string(d);
        if (std::find(user.hosted.begin(), user.hosted.end(), d) != user.hosted.end()) a["is_hosted"] = "true";
        devices.push_back(binary::Node{"device", std::move(a), {}});
      }
      content.push_back(
          binary::Node{"devices", {}, binary::Nodes{binary::Node{"device-list", {}, std::move(devices)}}});
    } else if (q.Tag == "status") {
      content.push_back(binary::Node{"status", {}, Bytes(user.status.begin(), user.status.end())});
    } else if (q.Tag == "picture") {
      binary::AttrMap a;
      a["id"] = user.picture_id;
      content.push_back(binary::Node{"picture", std::move(a), {}});
    } else if (q.Tag == "lid" && !user.lid.empty()) {
      binary::AttrMap a;
      a["val"] = J(user.lid + "@lid");
      content.push_back(binary::Node{"lid", std::move(a), {}});
    } else if (q.Tag == "business") {
      content.push_back(binary::Node{"business", {}, {}});
    }
  }
  binary::AttrMap attrs;
  attrs["jid"] = J(jid);
  return binary::Node{"user", std::move(attrs), std::move(content)};
}

std::optional<binary::Node> UsersService::AnswerUsync(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  // Counted before the checks, so UsyncCount includes malformed queries too.
  usync_count_++;
  const binary::Node* usync = iq.FindChildByTag({"usync"});
  if (usync == nullptr) {
    Violation("usync iq without usync child");
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  const std::string mode = Text(*usync, "mode");
  // A wrong attribute is recorded but the query is still answered. Only a missing usync, query or
  // list node ends in a 400 error, since there is nothing to build an answer from.
  if (Text(*usync, "sid").empty() || Text(*usync, "last") != "true" || Text(*usync, "index") != "0" ||
      (mode != "full" && mode != "query") || Text(*usync, "context").empty() || Text(iq, "to") != "s.whatsapp.net") {
    Violation("usync attributes: " + usync->String());
  }
  const binary::Node* query = usync->FindChildByTag({"query"});
  const binary::Node* list = usync->FindChildByTag({"list"});
  if (query == nullptr || list == nullptr) {
    Violation("usync without query or list");
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  binary::Nodes answer_users;
  for (const auto& u : list->GetChildren()) {
    const std::string jid = Text(u, "jid");
    if (jid.empty()) {
      Violation("usync user without jid: " + u.String());
      continue;
    }
    if (jid != Bare(jid)) Violation("usync user jid with agent or device: " + jid);
    // Counted even when the JID has just been reported or belongs to no known user; the key is the
    // text as sent.
    usync_per_user_[jid]++;
    if (const binary::Node* token = u.FindChildByTag({"tctoken"})) {
      if (UserPart(jid) == "0") Violation("tctoken sent for the service account");
      // A token is accepted without complaint in "full" mode, while "query" mode is taken as a
      // device query that should carry none.
      if (mode == "query") Violation("tctoken in a device query for " + jid);
      // A later token for the same JID replaces the earlier one, and content that isn't raw bytes
      // is not stored.
      if (const auto* b = std::get_if<Bytes>(&token->Content)) usync_tokens_[jid] = *b;
    }
    // Unknown users are left out of the answer and cause no error. A known user is answered in the
    // form that was asked: a JID on the "lid" server gets a LID back, other servers the phone
    // number form.
    if (const SimUser* user = Find(jid)) answer_users.push_back(UserNode(*user, ServerPart(jid) == "lid", *query));
  }
  binary::Node out_list{"list", {}, std::move(answer_users)};
  binary::AttrMap attrs;
  attrs["sid"] = Text(*usync, "sid");
  return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"usync", std::move(attrs), binary::Nodes{out_list}}});
}

std::optional<binary::Node> UsersService::AnswerPicture(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  // Kept before the shape check, so PictureQueries also returns the queries that are refused
  // below.
  picture_queries_.push_back(iq);
  const std::string target = Text(iq, "target");
  const binary::Node* picture = iq.FindChildByTag({"picture"});
  if (picture == nullptr || Text(*picture, "query") != "url" || Text(iq, "to") != "s.whatsapp.net") {
    Violation("picture query shape: " + iq.String());
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  auto it = picture_answers_.find(target);
  // A target without a configured answer gets a picture URL. The lookup uses the exact target
  // text, so SetPictureAnswer must be given the JID in the form the client sends.
  const PictureAnswer kind = it == picture_answers_.end() ? PictureAnswer::kURL : it->second;
  switch (kind) {
    case PictureAnswer::kHidden401:
      return NodeRouter::ErrorFor(iq, 401, "not-authorized");
    case PictureAnswer::kMissing404:
      return NodeRouter::ErrorFor(iq, 404, "item-not-found");
    case PictureAnswer::kNotModified304:
    // Both cases are successful results whose picture node carries a status and no URL, unlike the
    // 401 and 404 cases, which are iq errors.
    case PictureAnswer::kNoPicture204: {
      binary::AttrMap a;
      a["status"] = kind == PictureAnswer::kNotModified304 ? "304" : "204";
      return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"picture", std::move(a), {}}});
    }
    case PictureAnswer::kURL:
      break;
  }
  const SimUser* user = Find(target);
  // A target that isn't among the users still gets a picture, with id "1". The id also forms the
  // path: picture id "7" gives "/pp/7" under picture_base_.
  const std::string id = user != nullptr ? user->picture_id : "1";
  binary::AttrMap a;
  a["id"] = id;
  a["type"] = Text(*picture, "type");
  a["url"] = picture_base_ + "/pp/" + id;
  a["direct_path"] = "/pp/" + id;
  a["hash"] = "AAECAw==";
  return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"picture", std::move(a), {}}});
}

std::optional<binary::Node> UsersService::AnswerPrivacy(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  // A "get" returns the stored categories. Any other type is handled as a request to issue tokens.
  if (Text(iq, "type") == "get") {
    binary::Nodes categories;
    for (const auto& [name, value] : privacy_) {
      binary::AttrMap a;
      a["name"] = name;
      a["value"] = value;
      categories.push_back(binary::Node{"category", std::move(a), {}});
    }
    return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"privacy", {}, std::move(categories)}});
  }
  const binary::Node* tokens = iq.FindChildByTag({"tokens"});
  if (tokens == nullptr) {
    Violation("privacy set without tokens: " + iq.String());
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  // Runs before a token is recorded, so a refused request leaves nothing in issued_ and a retry in
  // the same week is not reported as a duplicate. After FailIssues(2), the next two well-formed
  // requests fail and the third succeeds.
  if (fail_issues_ > 0) {
    fail_issues_--;
    return NodeRouter::ErrorFor(iq, 500, "internal-server-error");
  }
  for (const auto& token : tokens->GetChildren()) {
    IssuedToken issued{Text(token, "jid"), 0};
    try {
      // stoll throws when the text has no leading number or the number is out of range. The time
      // then stays 0, and the token is reported but still recorded, in week 0.
      issued.t = std::stoll(Text(token, "t"));
    } catch (...) {
      Violation("token without a decimal time: " + token.String());
    }
    if (token.Tag != "token" || Text(token, "type") != "trusted_contact") Violation("token shape: " + token.String());
    if (issued.jid != Bare(issued.jid)) Violation("token jid with agent or device: " + issued.jid);
    if (UserPart(issued.jid) == "0") Violation("token issued to the service account");
    for (const auto& earlier : issued_) {
      // Weeks are fixed buckets counted from time 0, not seven days from the last token. Times
      // 604799 and 604800 fall in buckets 0 and 1 and are both allowed, while 604800 and 1209599
      // share bucket 1 and are reported.
      if (earlier.jid == issued.jid && earlier.t / kWeek == issued.t / kWeek) {
        Violation("second token in one week bucket for " + issued.jid);
      }
    }
    // Added after the comparison, or the token would match itself. Tokens earlier in the same
    // request are already in the list and are compared as well.
    issued_.push_back(issued);
  }
  return NodeRouter::ResultFor(iq);
}

Status UsersService::PushDeviceChange(const std::string& tag, const std::string& user, int device,
                                      const std::string& hash) {
  binary::AttrMap dev;
  dev["jid"] = J(user + ":" + std::to_string(device) + "@s.whatsapp.net");
  binary::AttrMap change;
  change["device_hash"] = hash;
  binary::Nodes content;
  // An "update" carries the hash alone; for other tags the change names the device concerned.
  if (tag != "update") content.push_back(binary::Node{"device", std::move(dev), {}});
  binary::Node child{tag, std::move(change), std::move(content)};
  // NextID has released mu_ again by the time Push runs, so the lock is not held while the router
  // works.
  return router_.Push(Notification(NextID(), "devices", user + "@s.whatsapp.net", 1, binary::Nodes{child}));
}

// The time t appears twice, on the token and on the notification around it. The token bytes are
// sent as raw content.
Status UsersService::PushPrivacyToken(const std::string& from, const std::string& type, ByteView token, int64_t t) {
  binary::AttrMap a;
  a["jid"] = J(from);
  a["t"] = std::to_string(t);
  a["type"] = type;
  binary::Node tok{"token", std::move(a), Bytes(token.begin(), token.end())};
  return router_.Push(
      Notification(NextID(), "privacy_token", from, t, binary::Nodes{binary::Node{"tokens", {}, binary::Nodes{tok}}}));
}

Status UsersService::PushPicture(const std::string& tag, const std::string& jid, const std::string& id, int64_t t) {
  binary::AttrMap a;
  a["jid"] = J(jid);
  // An empty id leaves the attribute out altogether, which a client can tell apart from an id that
  // is present but empty.
  if (!id.empty()) a["id"] = id;
  return router_.Push(Notification(NextID(), "picture", jid, t, binary::Nodes{binary::Node{tag, std::move(a), {}}}));
}

Status UsersService::PushStatus(const std::string& from, std::string_view text, int64_t t) {
  binary::Node set{"set", {}, Bytes(text.begin(), text.end())};
  return router_.Push(Notification(NextID(), "status", from, t, binary::Nodes{set}));
}

// The device JIDs are sent in the order given and dhash is passed through unchecked, so a caller
// can send a hash that doesn't match the list.
Status UsersService::PushOwnDevices(const std::string& from, const std::vector<std::string>& device_jids,
                                    const std::string& dhash) {
  binary::Nodes devices;
  for (const auto& jid : device_jids) {
    binary::AttrMap a;
    a["jid"] = J(jid);
    devices.push_back(binary::Node{"device", std::move(a), {}});
  }
  binary::AttrMap a;
  a["dhash"] = dhash;
  return router_.Push(Notification(NextID(), "account_sync", from, 1,
                                   binary::Nodes{binary::Node{"devices", std::move(a), std::move(devices)}}));
}

Status UsersService::PushBlocklist(const std::string& dhash,
                                   const std::vector<std::pair<std::string, std::string>>& changes) {
  binary::Nodes items;
  for (const auto& [jid, action] : changes) {
    binary::AttrMap a;
    a["jid"] = J(jid);
    // An empty action leaves the attribute off that item; the enclosing list is marked "modify"
    // either way.
    if (!action.empty()) a["action"] = action;
    items.push_back(binary::Node{"item", std::move(a), {}});
  }
  binary::AttrMap a;
  a["dhash"] = dhash;
  a["action"] = "modify";
  return router_.Push(Notification(NextID(), "account_sync", "15551230000@s.whatsapp.net", 1,
                                   binary::Nodes{binary::Node{"blocklist", std::move(a), std::move(items)}}));
}

Status UsersService::PushPrivacyChange(const std::string& name, const std::string& value) {
  // The stored value changes before the notification goes out, so a client that reacts by reading
  // its settings gets the new value from AnswerPrivacy.
  SetPrivacyCategory(name, value);
  binary::AttrMap a;
  a["name"] = name;
  a["value"] = value;
  return router_.Push(Notification(
      NextID(), "account_sync", "15551230000@s.whatsapp.net", 1,
      binary::Nodes{binary::Node{"privacy", {}, binary::Nodes{binary::Node{"category", std::move(a), {}}}}}));
}

}  // namespace kestrel::sim
