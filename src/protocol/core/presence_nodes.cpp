// Incoming presence and chat-state (typing) stanzas.
#include "protocol/core/client.h"

namespace kestrel::core {

void Client::handlePresence(const Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Presence event;
  event.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    event.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '%s' in presence event from %s", type, event.From.String());
  }
  const std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") event.LastSeen = ag.UnixTime("last");
  if (auto err = ag.Error()) {
    Log->Warnf("Error parsing presence event: %+v", *err);
    return;
  }
  dispatchEvent(event);
}

void Client::handleChatState(const Context&, const binary::Node& node) {
  auto source = parseMessageSource(node, true);
  if (!source) {
    Log->Warnf("Failed to parse chat state update: %v", source.error());
    return;
  }
  const auto& children = node.GetChildren();
  if (children.size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element (%d)", children.size());
    return;
  }
  const binary::Node& child = children[0];
  if (child.Tag != "composing" && child.Tag != "paused") {
    Log->Warnf("Unrecognized chat presence state %s", child.Tag);
  }
  events::ChatPresence event;
  static_cast<types::MessageSource&>(event) = std::move(*source);
  event.State = child.Tag;
  event.Media = child.AttrGetter().OptionalString("media");
  dispatchEvent(event);
}

}  // namespace kestrel::core
