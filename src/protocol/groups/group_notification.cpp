// "w:gp2" notifications: a group the account was put into, or a change event.
#include "protocol/groups/group_notification.h"
#include "base/format.h"
#include "protocol/core/binary/attr_utility.h"
#include "protocol/core/errors.h"
#include "protocol/groups/group_node.h"
#include "protocol/groups/groups.h"

namespace kestrel::groups {
namespace {

// Every "participant" with a "jid"; those that name their other address give a LID mapping.
void parseParticipantList(const binary::Node& node, std::vector<types::JID>& out,
                          std::vector<store::LIDMapping>& mappings, Logger& log) {
  mappings.clear();
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    auto jid = ag.OptionalJID("jid");
    if (!jid) continue;
    if (out.size() >= kMaxGroupParticipants) {
      log.Warnf("Group change lists more than %d participants; the rest is ignored", kMaxGroupParticipants);
      return;
    }
    out.push_back(*jid);
    if (jid->Server == types::kHiddenUserServer) {
      if (auto pn = ag.OptionalJID("phone_number"); pn && !pn->IsEmpty()) mappings.push_back({*jid, *pn});
    } else if (jid->Server == types::kDefaultUserServer) {
      if (auto lid = ag.OptionalJID("lid"); lid && !lid->IsEmpty()) mappings.push_back({*lid, *jid});
    }
  }
}

Result<GroupNotification> parseCreate(const binary::Node& node, const binary::Node& create, Logger& log) {
  const binary::Node* group = create.FindChildByTag({"group"});
  if (group == nullptr) return Fail(Error::New("group create notification didn't contain group info"));
  auto ag = node.AttrGetter();
  auto cag = create.AttrGetter();
  events::JoinedGroup joined;
  joined.Reason = cag.OptionalString("reason");
  joined.CreateKey = cag.OptionalString("key");
  joined.Type = cag.OptionalString("type");
  joined.Sender = ag.OptionalJID("participant");
  joined.SenderPN = ag.OptionalJID("participant_pn");
  joined.Notify = ag.OptionalString("notify");
  auto parsed = parseGroupNode(*group, log);
  if (parsed.Missing) return Fail(Errorf("failed to parse group info in create notification: %w", *parsed.Missing));
  static_cast<types::GroupInfo&>(joined) = std::move(parsed.Info);
  if (joined.AddressingMode.empty()) joined.AddressingMode = ag.OptionalString("addressing_mode");
  GroupNotification out;
  out.Event = std::move(joined);
  return out;
}

Error MissingAttrs(const std::string& tag, binary::AttrUtility& ag) {
  return Errorf("group change %s element doesn't contain required attributes: %w", tag, *ag.Error());
}

}  // namespace

Result<GroupNotification> parseGroupNotification(const binary::Node& node, GroupCache& cache, Logger& log) {
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children.front().Tag == "create") {
    auto out = parseCreate(node, children.front(), log);
    if (!out) return out;
    out->Store = cache.Put(std::get<events::JoinedGroup>(out->Event));
    return out;
  }

  auto ag = node.AttrGetter();
  events::GroupInfo ev;
  ev.JID = ag.JID("from");
  ev.Timestamp = ag.UnixTime("t");
  ev.Notify = ag.OptionalString("notify");
  ev.Sender = ag.OptionalJID("participant");
  ev.SenderPN = ag.OptionalJID("participant_pn");
  if (!ag.OK()) return Fail(Errorf("group change doesn't contain required attributes: %w", *ag.Error()));

  GroupNotification out;
  for (const auto& child : children) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      auto& list = tag == "add" ? ev.Join : tag == "remove" ? ev.Leave : tag == "promote" ? ev.Promote : ev.Demote;
      if (tag == "add") ev.JoinReason = cag.OptionalString("reason");
      parseParticipantList(child, list, out.Store.LIDMappings, log);
      ev.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      ev.ParticipantVersionID = cag.OptionalString("v_id");
    } else if (tag == "locked" || tag == "unlocked") {
      ev.Locked = types::GroupLocked{tag == "locked"};
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      ev.Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      if (child.FindChildByTag({"delete"}) != nullptr) {
        topic.TopicDeleted = true;
      } else {
        const binary::Node* body = child.FindChildByTag({"body"});
        const auto* bytes = body != nullptr ? std::get_if<Bytes>(&body->Content) : nullptr;
        if (bytes == nullptr) {
          return Fail(Errorf("group change description has unexpected body: %s",
                             body != nullptr ? body->String() : std::string("<nil>")));
        }
        topic.Topic.assign(bytes->begin(), bytes->end());
      }
      topic.TopicID = cag.String("id");
      topic.TopicSetAt = ev.Timestamp;
      topic.TopicSetBy = ev.Sender.value_or(types::JID{});
      topic.TopicSetByPN = ev.SenderPN.value_or(types::JID{});
      ev.Topic = std::move(topic);
    } else if (tag == "announcement" || tag == "not_announcement") {
      ev.Announce = types::GroupAnnounce{tag == "announcement", cag.String("v_id")};
    } else if (tag == "ephemeral") {
      ev.Ephemeral = types::GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      ev.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "invite") {
      ev.NewInviteLink = cag.String("code");
    } else if (tag == "link" || tag == "unlink") {
      const bool link = tag == "link";
      types::GroupLinkChange change;
      change.Type = cag.String(link ? "link_type" : "unlink_type");
      if (!link) change.UnlinkReason = cag.String("unlink_reason");
      if (!cag.OK()) return Fail(MissingAttrs(tag, cag));
      const binary::Node* group = child.FindChildByTag({"group"});
      if (group == nullptr) return Fail(core::NewElementMissingError("group", link ? "group link" : "group unlink"));
      auto target = parseGroupLinkTarget(*group);
      if (!target) {
        return Fail(Errorf(link ? "failed to parse group link node in group change: %w"
                                : "failed to parse group unlink node in group change: %w",
                           target.error()));
      }
      change.Group = std::move(*target);
      (link ? ev.Link : ev.Unlink) = std::move(change);
    } else if (tag == "delete") {
      ev.Delete = types::GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "suspended") {
      ev.Suspended = true;
    } else if (tag == "unsuspended") {
      ev.Unsuspended = true;
    } else if (tag == "membership_approval_mode") {
      const binary::Node* join = child.FindChildByTag({"group_join"});
      ev.MembershipApprovalMode =
          types::GroupMembershipApprovalMode{join == nullptr || join->AttrGetter().OptionalString("state") != "off"};
    } else {
      ev.UnknownChanges.push_back(child);
    }
    if (!cag.OK()) return Fail(MissingAttrs(tag, cag));
  }

  GroupCache::Change change;
  if (ev.Announce) change.IsAnnounce = ev.Announce->IsAnnounce;
  change.Join = ev.Join;
  change.Leave = ev.Leave;
  change.Promote = ev.Promote;
  change.Demote = ev.Demote;
  cache.Update(ev.JID, change);
  out.Event = std::move(ev);
  return out;
}

bool Groups::handleGroupNotification(const Context& ctx, const binary::Node& node) {
  auto parsed = parseGroupNotification(node);
  if (!parsed) {
    client_.Log->Errorf("Failed to parse group notification: %v", parsed.error());
    return false;
  }
  const auto& device = client_.Store;
  if (device && !parsed->Store.LIDMappings.empty()) {
    if (auto st = device->LIDs->PutManyLIDMappings(ctx, parsed->Store.LIDMappings); !st) {
      client_.Log->Errorf("Failed to store LID mappings from group notification: %v", st.error());
    }
  }
  if (device && !parsed->Store.RedactedPhones.empty()) {
    if (auto st = device->Contacts->PutManyRedactedPhones(ctx, parsed->Store.RedactedPhones); !st) {
      client_.Log->Warnf("Failed to store redacted phones from group notification: %v", st.error());
    }
  }
  if (auto* unknown = std::get_if<events::GroupInfo>(&parsed->Event); unknown && !unknown->UnknownChanges.empty()) {
    for (const auto& change : unknown->UnknownChanges) {
      client_.Log->Infof("Unknown group change in %s: %s", unknown->JID.String(), change.String());
    }
  }
  return std::visit([&](const auto& ev) { return client_.dispatchEvent(ev); }, parsed->Event);
}

}  // namespace kestrel::groups
