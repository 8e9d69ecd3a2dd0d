// The group side of the simulated service: a registry of groups with their
// members (by phone number or by LID), admins, subjects, topics and settings.
// It answers the group list and group info queries (late or with an error
// when told to), pushes "w:gp2" changes and applies them to the registry, so
// that the next query sees them, and records what the client asked.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

struct SimGroupMember {
  std::string jid;           // "15550002222@s.whatsapp.net" or "100000000000777@lid"
  std::string other;         // the LID of a phone-number member, the phone number of a LID member; may be empty
  std::string type;          // "", "admin" or "superadmin"
  std::string display_name;  // sent for LID members of LID-addressed groups
};

struct SimGroup {
  std::string id;  // user part on "g.us"
  std::string subject;
  std::string topic;  // empty: no description
  std::string creator;
  std::string addressing_mode = "pn";
  bool announce = false;
  bool locked = false;
  bool parent = false;        // a community
  std::string linked_parent;  // the community of a subgroup (its id)
  bool default_sub = false;   // the community's announcement group
  std::vector<SimGroupMember> members;
};

// The groups of kestrel-sim --phone and of the session tests: a group by
// phone numbers, one by LIDs with a subject that needs escaping, a community
// with its announcement group (announce and locked).
std::vector<SimGroup> DefaultSimGroups();

class GroupsService {
 public:
  explicit GroupsService(NodeRouter& router);

  void AddGroup(SimGroup group);
  std::optional<SimGroup> Group(const std::string& id) const;

  // The next n info queries for the group are answered with this error code
  // (404 or 403), or all of them when n is negative.
  void FailInfoQueries(const std::string& id, int n, int code);
  // The next n group list queries are answered with this error code.
  void FailListQueries(int n, int code);
  // Info answers wait this long first (answered late).
  void DelayInfoAnswers(std::chrono::milliseconds delay);
  int InfoQueries(const std::string& id) const;
  int ListQueries() const;
  std::vector<std::string> Violations() const;

  // A "w:gp2" notification from the group, sent by `by`, with one change
  // child; known changes also change the registry. kind is one of add,
  // remove, promote, demote (args: member jids), subject, description (args:
  // the one text), announcement, not_announcement, locked, unlocked, or any
  // other tag (an unknown change, the registry stays).
  Status PushChange(const std::string& id, const std::string& kind, const std::vector<std::string>& args,
                    const std::string& by);

  // The group node as the service sends it.
  static binary::Node GroupNode(const SimGroup& group);

 private:
  std::optional<binary::Node> AnswerList(const binary::Node& iq);
  std::optional<binary::Node> AnswerInfo(const binary::Node& iq);
  void Violation(std::string text);

  NodeRouter& router_;
  mutable std::mutex mu_;
  std::vector<SimGroup> groups_;
  struct Failing {
    int left = 0;
    int code = 0;
  };
  std::map<std::string, Failing> failing_;
  Failing failing_list_;
  std::map<std::string, int> info_queries_;
  int list_queries_ = 0;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> violations_;
  int next_id_ = 0;
};

}  // namespace kestrel::sim
