// The usync query and its two callers: user info and device lists.
#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/social/users.h"

namespace kestrel::social {

Result<binary::Node> Users::usync(const Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                                  std::string_view context, binary::Nodes query, std::span<const UsyncExtras> extras) {
  if (extras.size() > 1) return Fail(Error::New("only one extra parameter may be provided to usync()"));
  const UsyncExtras* extra = extras.empty() ? nullptr : &extras.front();
  binary::Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) {
    if (jid.Server == types::kLegacyUserServer) {
      users.push_back(binary::Node{"user", {}, binary::Nodes{binary::Node{"contact", {}, jid.ToNonAD().String()}}});
    } else if (jid.Server == types::kDefaultUserServer || jid.Server == types::kHiddenUserServer) {
      binary::AttrMap attrs;
      attrs["jid"] = jid.ToNonAD();
      binary::Node user{"user", std::move(attrs), {}};
      if (jid.IsBot()) {
        std::string persona;
        if (extra != nullptr) {
          for (const auto& [bot, id] : extra->bot_personas) {
            if (bot.User == jid.User) persona = id;
          }
        }
        binary::AttrMap profile;
        profile["persona_id"] = persona;
        user.Content = binary::Nodes{binary::Node{"bot", {}, binary::Nodes{binary::Node{"profile", profile, {}}}}};
      } else if (extra != nullptr && extra->privacy_tokens) {
        auto token = tokens_.ensureTCToken(ctx, jid);
        if (!token) {
          host_.Log()->Warnf("Failed to get privacy token for usync status query to %s: %v", jid.String(),
                             token.error());
        } else if (!token->empty()) {
          user.Content = binary::Nodes{binary::Node{"tctoken", {}, std::move(*token)}};
        }
      }
      users.push_back(std::move(user));
    } else {
      return Fail(Errorf("unknown user server '%s'", jid.Server));
    }
  }
  binary::AttrMap usync_attrs;
  usync_attrs["sid"] = host_.GenerateRequestID();
  usync_attrs["mode"] = std::string(mode);
  usync_attrs["last"] = std::string("true");
  usync_attrs["index"] = std::string("0");
  usync_attrs["context"] = std::string(context);
  core::InfoQuery q;
  q.Namespace = "usync";
  q.Type = std::string(core::kIQGet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{
      "usync", std::move(usync_attrs),
      binary::Nodes{binary::Node{"query", {}, std::move(query)}, binary::Node{"list", {}, std::move(users)}}}};
  auto answer = host_.SendIQ(ctx, std::move(q));
  if (!answer) return Fail(Errorf("failed to send usync query: %w", answer.error()));
  auto list = answer->GetOptionalChildByTag("usync", "list");
  if (!list) return Fail(core::NewElementMissingError("list", "response to usync query"));
  return std::move(*list);
}

Result<std::map<types::JID, UserInfo>> Users::GetUserInfo(const Context& ctx, const std::vector<types::JID>& jids) {
  binary::AttrMap devices_attrs;
  devices_attrs["version"] = std::string("2");
  binary::Nodes query{
      binary::Node{"business", {}, binary::Nodes{binary::Node{"verified_name", {}, {}}}},
      binary::Node{"status", {}, {}},
      binary::Node{"picture", {}, {}},
      binary::Node{"devices", std::move(devices_attrs), {}},
      binary::Node{"lid", {}, {}},
  };
  const UsyncExtras extras{.privacy_tokens = true, .bot_personas = {}};
  auto list = usync(ctx, jids, "full", "background", std::move(query), std::span<const UsyncExtras>(&extras, 1));
  if (!list) return Fail(list.error());
  auto parsed = ParseUserInfoList(*list);
  if (!parsed) return Fail(parsed.error());
  for (const auto& warning : parsed->warnings) host_.Log()->Warnf("%s", warning);
  std::vector<store::LIDMapping> mappings;
  for (const auto& [jid, info] : parsed->users) {
    if (!info.LID.IsEmpty()) mappings.push_back(store::LIDMapping{info.LID.ToNonAD(), jid.ToNonAD()});
  }
  auto device = host_.Device();
  if (!mappings.empty() && device && device->LIDs) {
    if (auto st = device->LIDs->PutManyLIDMappings(ctx, mappings); !st) {
      host_.Log()->Errorf("Failed to place LID mappings from USync call");
    }
  }
  return std::move(parsed->users);
}

Result<std::vector<types::JID>> Users::GetUserDevices(const Context& ctx, const std::vector<types::JID>& jids) {
  std::vector<types::JID> cached_devices;
  std::vector<types::JID> messenger;
  std::vector<types::JID> collected;
  std::map<types::JID, uint64_t> versions;
  for (const auto& jid : jids) {
    if (auto entry = devices_.Get(jid); entry && !entry->devices.empty()) {
      cached_devices.insert(cached_devices.end(), entry->devices.begin(), entry->devices.end());
    } else if (jid.Server == types::kMessengerServer) {
      messenger.push_back(jid);
    } else if (jid.IsBot()) {
      cached_devices.push_back(jid);
    } else {
      versions[jid.ToNonAD()] = devices_.Version(jid.ToNonAD());
      collected.push_back(jid);
    }
  }
  std::vector<types::JID> out = std::move(cached_devices);
  if (!collected.empty()) {
    binary::AttrMap attrs;
    attrs["version"] = std::string("2");
    auto list = usync(ctx, collected, "query", "message", binary::Nodes{binary::Node{"devices", attrs, {}}});
    if (!list) return Fail(list.error());
    auto users = ParseUserDevicesList(*list);
    if (!users) return Fail(users.error());
    for (auto& [user, list_of] : *users) {
      e2e::DeviceCacheEntry entry{list_of, e2e::participantListHashV2(list_of)};
      // The lookup lock is not held across the query: an entry that a
      // notification changed meanwhile is newer than this answer.
      auto version = versions.find(user);
      devices_.PutIfVersion(user, std::move(entry),
                            version == versions.end() ? devices_.Version(user) : version->second);
      out.insert(out.end(), list_of.begin(), list_of.end());
    }
  }
  if (!messenger.empty()) {
    auto fb = queryFBDevices(ctx, messenger);
    if (!fb) return Fail(fb.error());
    out.insert(out.end(), fb->begin(), fb->end());
  }
  return out;
}

Result<std::vector<types::JID>> Users::queryFBDevices(const Context& ctx, const std::vector<types::JID>& jids) {
  std::vector<types::JID> out;
  for (size_t start = 0; start < jids.size(); start += kFBDeviceQueryChunk) {
    const size_t end = std::min(jids.size(), start + kFBDeviceQueryChunk);
    binary::Nodes users;
    std::map<types::JID, uint64_t> versions;
    for (size_t i = start; i < end; i++) {
      binary::AttrMap attrs;
      attrs["jid"] = jids[i];
      users.push_back(binary::Node{"user", std::move(attrs), {}});
      versions[jids[i].ToNonAD()] = devices_.Version(jids[i].ToNonAD());
    }
    core::InfoQuery q;
    q.Namespace = "fbid:devices";
    q.Type = std::string(core::kIQGet);
    q.To = types::kServerJID;
    q.Content = binary::Nodes{binary::Node{"users", {}, std::move(users)}};
    auto answer = host_.SendIQ(ctx, std::move(q));
    if (!answer) return Fail(Errorf("failed to send usync query: %w", answer.error()));
    const binary::Node* list = answer->FindChildByTag({"users"});
    if (list == nullptr) return Fail(core::NewElementMissingError("users", "response to fbid devices query"));
    size_t seen = 0;
    for (const auto& user : list->GetChildrenByTag("user")) {
      if (++seen > kMaxUsyncUsers) return Fail(Errorf("fbid devices answer lists more than %d users", kMaxUsyncUsers));
      auto uag = user.AttrGetter();
      const types::JID jid = uag.JID("jid");
      const std::string dhash = uag.OptionalString("dhash");
      if (!uag.OK()) return Fail(Errorf("failed to parse fbid devices answer: %v", *uag.Error()));
      auto list_of = ParseFBDeviceList(jid, user);
      if (!list_of) return Fail(list_of.error());
      auto version = versions.find(jid.ToNonAD());
      devices_.PutIfVersion(jid, e2e::DeviceCacheEntry{*list_of, dhash},
                            version == versions.end() ? devices_.Version(jid) : version->second);
      out.insert(out.end(), list_of->begin(), list_of->end());
    }
  }
  return out;
}

}  // namespace kestrel::social
