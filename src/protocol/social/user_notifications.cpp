// Picture, status, device and account-sync notifications.
#include "protocol/core/types/events/presence.h"
#include "protocol/social/users.h"

namespace kestrel::social {

bool Users::handlePictureNotification(const Context&, const binary::Node& node) {
  const auto ts = node.AttrGetter().OptionalUnixTime("t");
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    events::Picture ev;
    ev.Timestamp = ts;
    ev.JID = ag.JID("jid");
    ev.Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      ev.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      ev.PictureID = ag.String("id");
    } else {
      continue;
    }
    if (!ag.OK()) {
      host_.Log()->Debugf("Ignoring picture change notification with unexpected attributes: %v", *ag.Error());
      continue;
    }
    host_.DispatchEvent(ev);
  }
  return false;
}

bool Users::handleStatusNotification(const Context&, const binary::Node& node) {
  const binary::Node* set = node.FindChildByTag({"set"});
  if (set == nullptr) {
    host_.Log()->Debugf("Status notifcation did not contain child with tag 'set'");
    return false;
  }
  const auto* bytes = std::get_if<Bytes>(&set->Content);
  if (bytes == nullptr) {
    host_.Log()->Warnf("Set status notification has unexpected content (%s)", binary::ValueTypeName(set->Content));
    return false;
  }
  auto ag = node.AttrGetter();
  events::UserAbout ev;
  ev.JID = ag.JID("from");
  ev.Timestamp = ag.OptionalUnixTime("t");
  ev.Status = std::string(AsText(*bytes));
  host_.DispatchEvent(ev);
  return false;
}

bool Users::handleDeviceNotification(const Context& ctx, const binary::Node& node) {
  device_notifications_.handleDeviceNotification(ctx, node);
  return false;
}

void Users::handleBlocklist(const Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Blocklist ev;
  ev.Action = ag.OptionalString("action");
  ev.DHash = ag.OptionalString("dhash");
  ev.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = cag.String("action");
    if (!cag.OK()) {
      host_.Log()->Warnf("Unexpected data in blocklist event child %s: %v", child.String(), *cag.Error());
      continue;
    }
    ev.Changes.push_back(std::move(change));
  }
  host_.DispatchEvent(ev);
}

bool Users::handleAccountSyncNotification(const Context& ctx, const binary::Node& node) {
  const types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      device_notifications_.handleOwnDevicesNotification(ctx, child, from.ToNonAD());
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else if (child.Tag == "privacy") {
      handlePrivacySettingsNotification(ctx, child);
    } else {
      host_.Log()->Debugf("Unhandled account sync item %s", child.Tag);
    }
  }
  return false;
}

}  // namespace kestrel::social
