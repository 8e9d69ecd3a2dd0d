#include "protocol/social/push_names.h"

#include "protocol/core/types/events/presence.h"

namespace kestrel::social {

types::JID PushNames::altOf(const Context& ctx, const types::JID& user, const types::JID& alt) {
  if (!alt.IsEmpty()) return alt.ToNonAD();
  auto found = host_.Device()->GetAltJID(ctx, user);
  if (!found) return {};
  return found->ToNonAD();
}

void PushNames::updatePushName(const Context& ctx, const types::JID& user, const types::JID& alt,
                               const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto device = host_.Device();
  if (!device || !device->Contacts) return;
  const types::JID bare = user.ToNonAD();
  auto put = device->Contacts->PutPushName(ctx, bare, name);
  if (!put) {
    host_.Log()->Errorf("Failed to save push name of %s in device store: %v", bare.String(), put.error());
    return;
  }
  const auto& [changed, previous] = *put;
  if (!changed) return;
  const types::JID alt_jid = altOf(ctx, bare, alt);
  if (!alt_jid.IsEmpty()) {
    if (auto again = device->Contacts->PutPushName(ctx, alt_jid, name); !again) {
      host_.Log()->Errorf("Failed to save push name of %s in device store: %v", alt_jid.String(), again.error());
    }
  }
  host_.Log()->Debugf("Push name of %s changed from %s to %s, dispatching event", bare.String(), previous, name);
  events::PushName ev;
  ev.JID = bare;
  ev.JIDAlt = alt_jid;
  ev.Message = info;
  ev.OldPushName = previous;
  ev.NewPushName = name;
  host_.DispatchEvent(ev);
}

void PushNames::updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& alt,
                                   const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto device = host_.Device();
  if (!device || !device->Contacts) return;
  const types::JID bare = user.ToNonAD();
  auto put = device->Contacts->PutBusinessName(ctx, bare, name);
  if (!put) {
    host_.Log()->Errorf("Failed to save business name of %s in device store: %v", bare.String(), put.error());
    return;
  }
  const auto& [changed, previous] = *put;
  if (!changed) return;
  const types::JID alt_jid = altOf(ctx, bare, alt);
  if (!alt_jid.IsEmpty()) {
    if (auto again = device->Contacts->PutBusinessName(ctx, alt_jid, name); !again) {
      host_.Log()->Errorf("Failed to save business name of %s in device store: %v", alt_jid.String(), again.error());
    }
  }
  host_.Log()->Debugf("Business name of %s changed from %s to %s, dispatching event", bare.String(), previous, name);
  events::BusinessName ev;
  ev.JID = bare;
  ev.Message = info;
  ev.OldBusinessName = previous;
  ev.NewBusinessName = name;
  host_.DispatchEvent(ev);
}

void PushNames::handleHistoricalPushNames(const Context& ctx, const std::vector<HistoryPushName>& names) {
  auto device = host_.Device();
  if (!device || !device->Contacts) return;
  host_.Log()->Infof("Updating contact store with %d push names from history sync", names.size());
  for (const auto& entry : names) {
    if (entry.PushName == "-") continue;
    auto jid = types::ParseJID(entry.ID);
    if (!jid) {
      host_.Log()->Warnf("Failed to parse user ID '%s' in push name history sync: %v", entry.ID, jid.error());
      continue;
    }
    auto put = device->Contacts->PutPushName(ctx, *jid, entry.PushName);
    if (!put) {
      host_.Log()->Warnf("Failed to store push name of %s from history sync: %v", jid->String(), put.error());
    } else if (put->first) {
      host_.Log()->Debugf("Got push name %s for %s in history sync", entry.PushName, jid->String());
    }
  }
}

}  // namespace kestrel::social
