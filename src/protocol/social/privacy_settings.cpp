// Privacy settings: the query, the cached copy and the change notification.
#include "protocol/core/errors.h"
#include "protocol/core/types/events/presence.h"
#include "protocol/social/users.h"

namespace kestrel::social {
namespace {

using Flag = bool events::PrivacySettings::*;

// The field of a category name and its change flag; null for unknown names.
std::pair<std::string types::PrivacySettings::*, Flag> Field(std::string_view name) {
  using S = types::PrivacySettings;
  using E = events::PrivacySettings;
  if (name == "groupadd") return {&S::GroupAdd, &E::GroupAddChanged};
  if (name == "last") return {&S::LastSeen, &E::LastSeenChanged};
  if (name == "status") return {&S::Status, &E::StatusChanged};
  if (name == "profile") return {&S::Profile, &E::ProfileChanged};
  if (name == "readreceipts") return {&S::ReadReceipts, &E::ReadReceiptsChanged};
  if (name == "online") return {&S::Online, &E::OnlineChanged};
  if (name == "calladd") return {&S::CallAdd, &E::CallAddChanged};
  if (name == "messages") return {&S::Messages, &E::MessagesChanged};
  if (name == "defense") return {&S::Defense, &E::DefenseChanged};
  if (name == "stickers") return {&S::Stickers, &E::StickersChanged};
  return {nullptr, nullptr};
}

// Sets the fields named by the "category" children and marks them in changes.
void Apply(const binary::Node& holder, types::PrivacySettings& s, events::PrivacySettings& changes) {
  for (const auto& child : holder.GetChildrenByTag("category")) {
    auto ag = child.AttrGetter();
    auto [field, flag] = Field(ag.OptionalString("name"));
    if (field == nullptr) continue;
    s.*field = ag.OptionalString("value");
    changes.*flag = true;
  }
}

}  // namespace

Result<types::PrivacySettings> Users::TryFetchPrivacySettings(const Context& ctx, bool ignore_cache) {
  if (!ignore_cache) {
    std::lock_guard<std::mutex> g(privacy_mu_);
    if (privacy_settings_) return *privacy_settings_;
  }
  core::InfoQuery q;
  q.Namespace = "privacy";
  q.Type = std::string(core::kIQGet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"privacy", {}, {}}};
  auto answer = host_.SendIQ(ctx, std::move(q));
  if (!answer) return Fail(answer.error());
  const binary::Node* privacy = answer->FindChildByTag({"privacy"});
  if (privacy == nullptr) return Fail(core::NewElementMissingError("privacy", "response to privacy settings query"));
  types::PrivacySettings settings;
  events::PrivacySettings unused;
  Apply(*privacy, settings, unused);
  std::lock_guard<std::mutex> g(privacy_mu_);
  privacy_settings_ = std::make_shared<const types::PrivacySettings>(settings);
  return settings;
}

types::PrivacySettings Users::GetPrivacySettings(const Context& ctx) {
  if (host_.IsMessenger()) return {};
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    host_.Log()->Errorf("Failed to fetch privacy settings: %v", settings.error());
    return {};
  }
  return *settings;
}

void Users::handlePrivacySettingsNotification(const Context& ctx, const binary::Node& node) {
  host_.Log()->Debugf("Parsing privacy settings change notification");
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    host_.Log()->Errorf("Failed to fetch privacy settings when handling change: %v", settings.error());
    return;
  }
  events::PrivacySettings ev;
  Apply(node, *settings, ev);
  ev.NewSettings = *settings;
  {
    std::lock_guard<std::mutex> g(privacy_mu_);
    privacy_settings_ = std::make_shared<const types::PrivacySettings>(*settings);
  }
  host_.DispatchEvent(ev);
}

}  // namespace kestrel::social
