// Notifications and call nodes.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "protocol/core/client.h"

namespace kestrel::core {
namespace {

// Notification types whose handlers belong to other modules. Until one is
// installed, the notification is acknowledged and logged.
constexpr std::string_view kKnownNotificationTypes[] = {
    "encrypt",     "server_sync",  "account_sync", "devices",   "fbid:devices",
    "w:gp2",       "picture",      "status",       "privacy_token", "mediaretry",
    "link_code_companion_reg", "companion_reg_refresh", "passkey_prologue_request", "crsc_continuation",
    "fb:call",
};

bool IsKnownNotificationType(std::string_view type) {
  for (auto t : kKnownNotificationTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

// Picks a handler by the "type" attribute and then completes the acknowledgement through finish.
// An installed handler comes first, so installing one for "newsletter" or "mex" replaces the
// built-in branch for that type.
void Client::handleNotification(const Context& ctx, const binary::Node& node) {
  auto finish = maybeDeferredAck(ctx, node);
  auto ag = node.AttrGetter();
  std::string type = ag.String("type");
  if (!ag.OK()) {
    finish(false);
    return;
  }
  bool failed = false;
  NotificationEntry entry;
  {
    // The entry is copied so that the shared lock ends before the handler runs. A handler called
    // under the lock would hold up writers of the map, and would deadlock if it took the mutex
    // exclusively itself.
    std::shared_lock<std::shared_mutex> g(node_handlers_mu_);
    auto it = notification_handlers_.find(type);
    if (it != notification_handlers_.end()) entry = it->second;
  }
  if (entry.handler) {
    // A posted handler's return value is dropped and failed stays false. With SynchronousAck the
    // acknowledgement depends on that result, so server_sync then runs inline whatever in_task
    // says.
    if (entry.in_task && !(type == "server_sync" && SynchronousAck)) {
      // Beside the node handler task, on one worker: a full queue holds this task back.
      if (!background_queue_.Post(ctx, [h = entry.handler, node](const Context& c) { h(c, node); })) {
        Log->Warnf("Dropped %s notification: the client is stopping", type);
      }
    } else {
      failed = entry.handler(ctx, node);
    }
  } else if (type == "newsletter") {
    const binary::Node* updates = node.FindChildByTag({"live_updates"});
    events::NewsletterLiveUpdate update;
    update.JID = ag.OptionalJIDOrEmpty("from");
    update.Time = ag.OptionalUnixTime("t");
    // Message parsing comes with the newsletter module; the update still says which channel changed.
    (void)updates;
    dispatchEvent(update);
  } else if (type == "mex") {
    events::MexNotificationData base;
    base.Timestamp = ag.OptionalUnixTime("t");
    for (const auto& child : node.GetChildrenByTag("update")) {
      // Each update starts from a fresh copy of base, so they share the timestamp but an op_name
      // cannot leak from one update into the next.
      events::MexNotificationData mex = base;
      mex.OpName = child.AttrGetter().OptionalString("op_name");
      const auto* bytes = std::get_if<Bytes>(&child.Content);
      // An update that cannot be read is skipped by itself; the remaining ones in the same
      // notification are still processed.
      if (bytes == nullptr) continue;
      std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      auto parsed = nlohmann::json::parse(json, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object()) {
        Log->Warnf("Failed to parse mex notification %s", mex.OpName);
        continue;
      }
      const auto& data = parsed["data"];
      // The parsers return different result types, hence the generic lambda. A parse error is only
      // logged and leaves failed false, so the notification is still finished as handled.
      auto emit = [&](auto result) {
        if (!result) {
          Log->Warnf("Failed to parse mex notification %s: %v", mex.OpName, result.error());
          return;
        }
        dispatchEvent(std::move(*result));
      };
      // The first matching key wins, so an update with both a join and a leave key is reported
      // only as a join. The parsers receive the raw text, not the object parsed above, which
      // serves just to choose among them.
      if (data.contains("xwa2_notify_newsletter_on_join")) {
        emit(events::ParseNewsletterJoin(json, mex));
      } else if (data.contains("xwa2_notify_newsletter_on_leave")) {
        emit(events::ParseNewsletterLeave(json, mex));
      } else if (data.contains("xwa2_notify_newsletter_on_mute_change")) {
        emit(events::ParseNewsletterMuteChange(json, mex));
      } else if (data.contains("xwa2_notify_newsletter_milestone")) {
        emit(events::ParseNewsletterMilestone(json, mex));
      } else if (data.contains("xwa2_notify_account_reachout_timelock")) {
        emit(events::ParseNotifyAccountReachoutTimelock(json, mex));
      } else {
        Log->Debugf("Unhandled mex notification %s", mex.OpName);
      }
    }
  } else if (IsKnownNotificationType(type)) {
    Log->Debugf("No handler installed for %s notification, acknowledging it", type);
  } else {
    Log->Debugf("Unhandled notification with type %s", type);
  }
  finish(failed);
}

// Turns a call node into one event, chosen by the tag of its single child. From, timestamp,
// platform and version come from the outer node; call ID, creator, group and the type-specific
// fields come from the child.
void Client::handleCallEvent(const Context& ctx, const binary::Node& node) {
  auto finish = maybeDeferredAck(ctx, node);
  const auto& children = node.GetChildren();
  // With no child or with several there is no single tag to decide by, so the whole node is passed
  // on as unknown. This check also makes children[0] below valid.
  if (children.size() != 1) {
    dispatchEvent(events::UnknownCallEvent{node});
    finish(false);
    return;
  }
  const binary::Node& child = children[0];
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  meta.CallID = cag.String("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  // The alternate address is of the other kind: a creator on kHiddenUserServer is paired with
  // caller_pn, and any other creator with caller_lid.
  meta.CallCreatorAlt = meta.CallCreator.Server == types::kHiddenUserServer ? cag.OptionalJIDOrEmpty("caller_pn")
                                                                             : cag.OptionalJIDOrEmpty("caller_lid");
  // Kept in a lambda so that platform and version are read only for the call types that carry
  // them; a reject or terminate never asks for these required attributes.
  auto remote = [&] {
    types::CallRemoteMeta r;
    r.RemotePlatform = ag.String("platform");
    r.RemoteVersion = ag.String("version");
    return r;
  };
  // Each cast assigns one base part of the event, so an event type passed here must derive from
  // both BasicCallMeta and CallRemoteMeta.
  auto with_remote = [&](auto ev) {
    static_cast<types::BasicCallMeta&>(ev) = meta;
    static_cast<types::CallRemoteMeta&>(ev) = remote();
    ev.Data = child;
    dispatchEvent(ev);
  };
  // Returns the event instead of dispatching it, so that callers can add their own fields first,
  // as terminate does with Reason.
  auto basic = [&](auto ev) {
    static_cast<types::BasicCallMeta&>(ev) = meta;
    ev.Data = child;
    return ev;
  };
  if (child.Tag == "offer") {
    with_remote(events::CallOffer{});
  } else if (child.Tag == "accept") {
    with_remote(events::CallAccept{});
  } else if (child.Tag == "preaccept") {
    with_remote(events::CallPreAccept{});
  } else if (child.Tag == "transport") {
    with_remote(events::CallTransport{});
  } else if (child.Tag == "reject") {
    dispatchEvent(basic(events::CallReject{}));
  } else if (child.Tag == "terminate") {
    auto ev = basic(events::CallTerminate{});
    ev.Reason = cag.String("reason");
    dispatchEvent(ev);
  } else if (child.Tag == "offer_notice") {
    auto ev = basic(events::CallOfferNotice{});
    ev.Media = cag.String("media");
    ev.Type = cag.String("type");
    dispatchEvent(ev);
  } else if (child.Tag == "relaylatency") {
    dispatchEvent(basic(events::CallRelayLatency{}));
  } else {
    dispatchEvent(events::UnknownCallEvent{node});
  }
  finish(false);
}

}  // namespace kestrel::core
