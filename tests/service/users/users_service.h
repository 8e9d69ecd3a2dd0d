// The user side of the simulated service: a directory of users with their
// devices (hosted ones too), LIDs, about texts and pictures; it answers usync,
// picture and privacy queries, pushes user notifications, and checks and
// counts what the client sends.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

struct SimUser {
  std::string pn;   // phone-number user, e.g. "15550001111"
  std::string lid;  // LID user, may be empty
  std::vector<int> devices{0};
  std::vector<int> hosted;  // device ids marked is_hosted
  std::string status;
  std::string picture_id;
};

// How the service answers a picture query for a user.
enum class PictureAnswer { kURL, kHidden401, kMissing404, kNotModified304, kNoPicture204 };

struct IssuedToken {
  std::string jid;
  int64_t t = 0;
};

class UsersService {
 public:
  // picture_base: the loopback URL that picture answers point at; without pictures, another part of the service
  // answers picture queries.
  UsersService(NodeRouter& router, std::string picture_base, bool pictures = true);

  void AddUser(SimUser user);
  void SetPictureAnswer(const std::string& jid_text, PictureAnswer answer);
  void SetPrivacy(std::map<std::string, std::string> categories);
  // One category of the privacy answer, the others kept.
  void SetPrivacyCategory(const std::string& name, const std::string& value);
  // The next n token issues are answered with a server error and not counted.
  void FailIssues(int n);

  // usync queries seen for a user (by the text of its JID, agent and device cleared).
  int UsyncQueriesFor(const std::string& jid_text) const;
  int UsyncCount() const;
  // tctoken children the client put into usync user nodes, by user.
  std::map<std::string, Bytes> UsyncTokens() const;
  std::vector<IssuedToken> Issued() const;
  std::vector<binary::Node> PictureQueries() const;
  // Every rule the client broke so far; empty when all it sent was right.
  std::vector<std::string> Violations() const;

  // The participant-list hash as the service computes it.
  static std::string DeviceHash(const std::vector<std::string>& ad_texts);
  // AD texts of a user's devices on its phone-number or LID server.
  std::vector<std::string> DeviceTexts(const std::string& user, bool lid) const;

  // Pushes a "devices" notification with one change child.
  Status PushDeviceChange(const std::string& tag, const std::string& user, int device, const std::string& hash);
  Status PushPrivacyToken(const std::string& from, const std::string& type, ByteView token, int64_t t);
  Status PushPicture(const std::string& tag, const std::string& jid, const std::string& id, int64_t t);
  Status PushStatus(const std::string& from, std::string_view text, int64_t t);
  Status PushOwnDevices(const std::string& from, const std::vector<std::string>& device_jids, const std::string& dhash);
  Status PushBlocklist(const std::string& dhash, const std::vector<std::pair<std::string, std::string>>& changes);
  Status PushPrivacyChange(const std::string& name, const std::string& value);

 private:
  std::optional<binary::Node> AnswerUsync(const binary::Node& iq);
  std::optional<binary::Node> AnswerPicture(const binary::Node& iq);
  std::optional<binary::Node> AnswerPrivacy(const binary::Node& iq);
  binary::Node UserNode(const SimUser& user, bool lid_form, const binary::Node& query) const;
  const SimUser* Find(const std::string& jid_text) const;
  void Violation(std::string text);
  std::string NextID();

  NodeRouter& router_;
  std::string picture_base_;

  mutable std::mutex mu_;
  std::vector<SimUser> users_;
  std::map<std::string, PictureAnswer> picture_answers_;
  std::map<std::string, std::string> privacy_;
  std::map<std::string, int> usync_per_user_;
  int usync_count_ = 0;
  std::map<std::string, Bytes> usync_tokens_;
  std::vector<IssuedToken> issued_;
  std::vector<binary::Node> picture_queries_;
  std::vector<std::string> violations_;
  int next_id_ = 0;
  int fail_issues_ = 0;
};

}  // namespace kestrel::sim
