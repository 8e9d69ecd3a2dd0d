#include "tests/service/groups/groups_service.h"

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace kestrel::sim {
namespace {

constexpr int64_t kCreated = 1700000000;

types::JID J(const std::string& text) {
  auto jid = types::ParseJID(text);
  return jid ? *jid : types::JID{};
}

types::JID GroupJID(const std::string& id) { return types::NewJID(id, types::kGroupServer); }

binary::Node ParticipantNode(const SimGroupMember& m) {
  binary::AttrMap a;
  a["jid"] = J(m.jid);
  if (!m.type.empty()) a["type"] = m.type;
  if (!m.other.empty()) {
    a[J(m.jid).Server == types::kHiddenUserServer ? "phone_number" : "lid"] = J(m.other);
  }
  if (!m.display_name.empty()) a["display_name"] = m.display_name;
  return binary::Node{"participant", std::move(a), {}};
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::vector<SimGroup> DefaultSimGroups() {
  SimGroup friends;
  friends.id = "120363000000000001";
  friends.subject = "Sim Friends";
  friends.topic = "Weekend plans";
  friends.creator = "15550001111@s.whatsapp.net";
  friends.members = {{"15550001111@s.whatsapp.net", "100000000000001@lid", "superadmin", ""},
                     {"15550002222@s.whatsapp.net", "100000000000222@lid", "admin", ""},
                     {"15550003333@s.whatsapp.net", "", "", ""}};

  SimGroup fans;
  fans.id = "120363000000000002";
  fans.subject = "Tom & Jerry <fans>";
  fans.creator = "100000000000777@lid";
  fans.addressing_mode = "lid";
  fans.members = {{"100000000000001@lid", "15550001111@s.whatsapp.net", "admin", ""},
                  {"100000000000777@lid", "15550003333@s.whatsapp.net", "superadmin", "Bob E."},
                  {"100000000000999@lid", "15550009999@s.whatsapp.net", "", ""}};

  SimGroup community;
  community.id = "120363000000000010";
  community.subject = "Sim Community";
  community.creator = "15550002222@s.whatsapp.net";
  community.parent = true;
  community.members = {{"15550002222@s.whatsapp.net", "", "superadmin", ""},
                       {"15550001111@s.whatsapp.net", "", "", ""}};

  SimGroup announcements;
  announcements.id = "120363000000000011";
  announcements.subject = "Sim Announcements";
  announcements.topic = "News from the community";
  announcements.creator = "15550002222@s.whatsapp.net";
  announcements.announce = true;
  announcements.locked = true;
  announcements.default_sub = true;
  announcements.linked_parent = community.id;
  announcements.members = community.members;
  return {friends, fans, community, announcements};
}

GroupsService::GroupsService(NodeRouter& router) : router_(router) {
  router_.SetAnswer(NodeMatch{"iq", "w:g2", "get", "participating"},
                    [this](const binary::Node& iq) { return AnswerList(iq); });
  router_.SetAnswer(NodeMatch{"iq", "w:g2", "get", "query"}, [this](const binary::Node& iq) { return AnswerInfo(iq); });
}

void GroupsService::AddGroup(SimGroup group) {
  std::lock_guard<std::mutex> g(mu_);
  groups_.push_back(std::move(group));
}

std::optional<SimGroup> GroupsService::Group(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& group : groups_) {
    if (group.id == id) return group;
  }
  return std::nullopt;
}

void GroupsService::FailInfoQueries(const std::string& id, int n, int code) {
  std::lock_guard<std::mutex> g(mu_);
  failing_[id] = Failing{n, code};
}

void GroupsService::FailListQueries(int n, int code) {
  std::lock_guard<std::mutex> g(mu_);
  failing_list_ = Failing{n, code};
}

void GroupsService::DelayInfoAnswers(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = delay;
}

int GroupsService::InfoQueries(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = info_queries_.find(id);
  return it == info_queries_.end() ? 0 : it->second;
}

int GroupsService::ListQueries() const {
  std::lock_guard<std::mutex> g(mu_);
  return list_queries_;
}

std::vector<std::string> GroupsService::Violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

void GroupsService::Violation(std::string text) { violations_.push_back(std::move(text)); }

binary::Node GroupsService::GroupNode(const SimGroup& group) {
  binary::AttrMap a;
  a["id"] = group.id;
  a["subject"] = group.subject;
  a["s_t"] = std::to_string(kCreated);
  a["s_o"] = J(group.creator);
  a["creator"] = J(group.creator);
  a["creation"] = std::to_string(kCreated);
  a["addressing_mode"] = group.addressing_mode;
  a["size"] = std::to_string(group.members.size());
  a["p_v_id"] = "pv-" + std::to_string(group.members.size());
  binary::Nodes children;
  for (const auto& m : group.members) children.push_back(ParticipantNode(m));
  if (!group.topic.empty()) {
    binary::AttrMap d;
    d["id"] = "topic-" + group.id;
    d["t"] = std::to_string(kCreated);
    d["participant"] = J(group.creator);
    children.push_back(
        binary::Node{"description", std::move(d), binary::Nodes{binary::Node{"body", {}, ToBytes(group.topic)}}});
  }
  if (group.announce) children.push_back(binary::Node{"announcement", {}, {}});
  if (group.locked) children.push_back(binary::Node{"locked", {}, {}});
  if (group.parent) {
    binary::AttrMap p;
    p["default_membership_approval_mode"] = "request_required";
    children.push_back(binary::Node{"parent", std::move(p), {}});
  }
  if (!group.linked_parent.empty()) {
    binary::AttrMap l;
    l["jid"] = GroupJID(group.linked_parent);
    children.push_back(binary::Node{"linked_parent", std::move(l), {}});
  }
  if (group.default_sub) children.push_back(binary::Node{"default_sub_group", {}, {}});
  children.push_back(binary::Node{"member_add_mode", {}, ToBytes("admin_add")});
  return binary::Node{"group", std::move(a), std::move(children)};
}

std::optional<binary::Node> GroupsService::AnswerList(const binary::Node& iq) {
  std::lock_guard<std::mutex> g(mu_);
  list_queries_++;
  const binary::Node* participating = iq.FindChildByTag({"participating"});
  if (AttrText(iq, "to") != "g.us" || participating == nullptr ||
      participating->FindChildByTag({"participants"}) == nullptr ||
      participating->FindChildByTag({"description"}) == nullptr || participating->GetChildren().size() != 2 ||
      iq.GetChildren().size() != 1) {
    Violation("group list query shape: " + iq.String());
    return NodeRouter::ErrorFor(iq, 400, "bad-request");
  }
  if (failing_list_.left > 0) {
    failing_list_.left--;
    return NodeRouter::ErrorFor(iq, failing_list_.code, "internal-server-error");
  }
  binary::Nodes groups;
  for (const auto& group : groups_) groups.push_back(GroupNode(group));
  return NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"groups", {}, std::move(groups)}});
}

std::optional<binary::Node> GroupsService::AnswerInfo(const binary::Node& iq) {
  std::chrono::milliseconds delay{0};
  std::optional<binary::Node> answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    const types::JID to = J(AttrText(iq, "to"));
    const binary::Node* query = iq.FindChildByTag({"query"});
    if (to.Server != types::kGroupServer || query == nullptr || AttrText(*query, "request") != "interactive" ||
        iq.GetChildren().size() != 1 || !query->Attrs.count("request") || query->Attrs.size() != 1) {
      Violation("group info query shape: " + iq.String());
      return NodeRouter::ErrorFor(iq, 400, "bad-request");
    }
    info_queries_[to.User]++;
    delay = delay_;
    auto failing = failing_.find(to.User);
    if (failing != failing_.end() && failing->second.left != 0) {
      if (failing->second.left > 0) failing->second.left--;
      answer =
          NodeRouter::ErrorFor(iq, failing->second.code, failing->second.code == 403 ? "forbidden" : "item-not-found");
    } else {
      auto it = std::find_if(groups_.begin(), groups_.end(), [&](const SimGroup& s) { return s.id == to.User; });
      answer = it == groups_.end() ? NodeRouter::ErrorFor(iq, 404, "item-not-found")
                                   : NodeRouter::ResultFor(iq, binary::Nodes{GroupNode(*it)});
    }
  }
  // The router answers on the connection's thread, so a late answer holds only this request's connection.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return answer;
}

Status GroupsService::PushChange(const std::string& id, const std::string& kind, const std::vector<std::string>& args,
                                 const std::string& by) {
  binary::Node child{kind, {}, {}};
  int64_t t = kCreated;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const SimGroup& s) { return s.id == id; });
    if (group == groups_.end()) return Fail(Errorf("no group %s", id));
    t += ++next_id_;
    auto find = [&](const std::string& jid) {
      return std::find_if(group->members.begin(), group->members.end(),
                          [&](const SimGroupMember& m) { return m.jid == jid; });
    };
    if (kind == "add" || kind == "remove" || kind == "promote" || kind == "demote") {
      binary::Nodes participants;
      for (const auto& arg : args) {
        // "jid" or "jid|other address"
        SimGroupMember m{arg.substr(0, arg.find('|')),
                         arg.find('|') == std::string::npos ? "" : arg.substr(arg.find('|') + 1), "", ""};
        auto it = find(m.jid);
        if (kind == "add" && it == group->members.end()) group->members.push_back(m);
        if (kind == "remove" && it != group->members.end()) group->members.erase(it);
        if ((kind == "promote" || kind == "demote") && it != group->members.end()) {
          it->type = kind == "promote" ? "admin" : "";
        }
        participants.push_back(ParticipantNode(m));
      }
      child.Attrs["prev_v_id"] = "pv-" + std::to_string(next_id_ - 1);
      child.Attrs["v_id"] = "pv-" + std::to_string(next_id_);
      if (kind == "add") child.Attrs["reason"] = "invite";
      child.Content = std::move(participants);
    } else if (kind == "subject") {
      group->subject = args.empty() ? "" : args.front();
      child.Attrs["subject"] = group->subject;
      child.Attrs["s_t"] = std::to_string(t);
      child.Attrs["s_o"] = J(by);
    } else if (kind == "description") {
      group->topic = args.empty() ? "" : args.front();
      child.Attrs["id"] = "topic-" + std::to_string(next_id_);
      child.Content = binary::Nodes{binary::Node{"body", {}, ToBytes(group->topic)}};
    } else if (kind == "announcement" || kind == "not_announcement") {
      group->announce = kind == "announcement";
      child.Attrs["v_id"] = "av-" + std::to_string(next_id_);
    } else if (kind == "locked" || kind == "unlocked") {
      group->locked = kind == "locked";
    }
  }
  binary::AttrMap a;
  a["from"] = GroupJID(id);
  a["type"] = "w:gp2";
  a["id"] = Sprintf("gp2-%d", t);
  a["t"] = std::to_string(t);
  a["participant"] = J(by);
  a["notify"] = "Sim Admin";
  return router_.Push(binary::Node{"notification", std::move(a), binary::Nodes{std::move(child)}});
}

}  // namespace kestrel::sim
