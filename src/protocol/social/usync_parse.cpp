#include "protocol/social/usync.h"

#include "base/format.h"

namespace kestrel::social {

Result<std::vector<types::JID>> ParseDeviceList(const types::JID& user, const binary::Node& devices) {
  std::vector<types::JID> out;
  const binary::Node* list = devices.FindChildByTag({"device-list"});
  if (list == nullptr) return out;
  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    const int64_t id = ag.Int("id");
    const bool hosted = ag.OptionalBool("is_hosted");
    if (!ag.OK() || id < 0 || id > 0xFFFF) continue;
    if (out.size() >= kMaxDevicesPerUser) {
      return Fail(Errorf("device list of %s has more than %d devices", user.String(), kMaxDevicesPerUser));
    }
    types::JID jid = user.ToNonAD();
    jid.Device = static_cast<uint16_t>(id);
    if (hosted)
      jid.Server =
          std::string(user.Server == types::kHiddenUserServer ? types::kHostedLIDServer : types::kHostedServer);
    out.push_back(std::move(jid));
  }
  return out;
}

Result<std::vector<types::JID>> ParseFBDeviceList(const types::JID& user, const binary::Node& user_node) {
  std::vector<types::JID> out;
  for (const auto& child : user_node.GetChildrenByTag("device")) {
    auto ag = child.AttrGetter();
    const int64_t id = ag.Int("id");
    if (!ag.OK()) return Fail(Errorf("failed to parse device of %s: %v", user.String(), *ag.Error()));
    if (id < 0 || id > 0xFFFF) return Fail(Errorf("invalid device id %d of %s", id, user.String()));
    if (out.size() >= kMaxDevicesPerUser) {
      return Fail(Errorf("device list of %s has more than %d devices", user.String(), kMaxDevicesPerUser));
    }
    types::JID jid = user.ToNonAD();
    jid.Device = static_cast<uint16_t>(id);
    out.push_back(std::move(jid));
  }
  return out;
}

Result<std::optional<types::VerifiedName>> ParseVerifiedName(const binary::Node& business) {
  const binary::Node* vn = business.FindChildByTag({"verified_name"});
  if (vn == nullptr || !std::holds_alternative<Bytes>(vn->Content)) return std::optional<types::VerifiedName>{};
  auto ag = vn->AttrGetter();
  types::VerifiedName out;
  // Stand-in: the certificate schema is not compiled in yet, so Certificate
  // and Details stay empty and GetUserInfo has no name for a business-name
  // update; the attributes are read.
  out.VerifiedLevel = ag.OptionalString("verified_level");
  out.Version = ag.OptionalInt("v");
  out.HostStorage = ag.OptionalInt("host_storage");
  out.ActualActors = ag.OptionalInt("actual_actors");
  out.PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  if (!ag.OK()) return Fail(*ag.Error());
  return std::optional<types::VerifiedName>(std::move(out));
}

Result<ParsedUserInfo> ParseUserInfoList(const binary::Node& list) {
  ParsedUserInfo out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    auto jid = child.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    if (out.users.size() >= kMaxUsyncUsers) {
      return Fail(Errorf("usync answer lists more than %d users", kMaxUsyncUsers));
    }
    UserInfo info;
    if (const binary::Node* business = child.FindChildByTag({"business"})) {
      auto vn = ParseVerifiedName(*business);
      if (vn) {
        info.VerifiedName = std::move(*vn);
      } else {
        out.warnings.push_back(Sprintf("Failed to parse %s's verified name details: %v", jid->String(), vn.error()));
      }
    }
    if (const binary::Node* status = child.FindChildByTag({"status"})) {
      if (const auto* b = std::get_if<Bytes>(&status->Content)) info.Status = std::string(AsText(*b));
    }
    if (const binary::Node* picture = child.FindChildByTag({"picture"})) {
      info.PictureID = picture->AttrGetter().OptionalString("id");
    }
    if (const binary::Node* devices = child.FindChildByTag({"devices"})) {
      auto parsed = ParseDeviceList(*jid, *devices);
      if (!parsed) return Fail(parsed.error());
      info.Devices = std::move(*parsed);
    }
    if (const binary::Node* lid = child.FindChildByTag({"lid"})) {
      info.LID = lid->AttrGetter().OptionalJIDOrEmpty("val");
    }
    out.users[*jid] = std::move(info);
  }
  return out;
}

Result<std::vector<std::pair<types::JID, std::vector<types::JID>>>> ParseUserDevicesList(const binary::Node& list) {
  std::vector<std::pair<types::JID, std::vector<types::JID>>> out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    auto jid = child.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    if (out.size() >= kMaxUsyncUsers) return Fail(Errorf("usync answer lists more than %d users", kMaxUsyncUsers));
    const binary::Node* devices = child.FindChildByTag({"devices"});
    std::vector<types::JID> parsed;
    if (devices != nullptr) {
      auto list_of = ParseDeviceList(*jid, *devices);
      if (!list_of) return Fail(list_of.error());
      parsed = std::move(*list_of);
    }
    out.emplace_back(*jid, std::move(parsed));
  }
  return out;
}

}  // namespace kestrel::social
