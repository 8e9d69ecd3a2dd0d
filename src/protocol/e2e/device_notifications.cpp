/*
 * Updates cached device lists from two kinds of notification and keeps a list only when its hash
 * equals the one the notification carries. Incremental add and remove children are replayed on the
 * cached list, while the own-device notification replaces the list whole. On a hash mismatch or a
 * full list the entry is dropped, so a list known to differ does not stay in the cache. A user can
 * have two entries, one under the phone-number JID and one under the LID, each with a hash of its
 * own.
 */
#include "protocol/e2e/device_notifications.h"

#include <algorithm>

namespace kestrel::e2e {

void DeviceNotifications::applyChange(const types::JID& key, const std::string& tag, const types::JID& device,
                                      const std::string& expected_hash) {
  auto cached = cache_.Get(key);
  // With nothing cached there is no base to apply a change to; this is also how children that
  // follow an "update" in the same notification end up ignored for that key.
  if (!cached) return;
  const std::string old_hash = cached->hash;
  auto& list = cached->devices;
  if (tag == "add") {
    // Checked before the push, so a list already holding kMaxDevicesPerUser entries is dropped
    // whole instead of growing by one.
    if (list.size() >= kMaxDevicesPerUser) {
      host_.Log()->Warnf("%s's device list is over %d devices, dropping cached devices", key.String(),
                         kMaxDevicesPerUser);
      cache_.Drop(key);
      return;
    }
    list.push_back(device);
  } else {
    // Removing a device that isn't in the list changes nothing here; the hash comparison below
    // still decides whether the list is kept.
    std::erase(list, device);
  }
  const std::string new_hash = participantListHashV2(list);
  if (new_hash == expected_hash) {
    host_.Log()->Debugf("%s's device list hash changed from %s to %s (%s). New hash matches", key.String(), old_hash,
                        expected_hash, tag);
    cached->hash = new_hash;
    cache_.Put(key, std::move(*cached));
  } else {
    host_.Log()->Warnf("%s's device list hash changed from %s to %s (%s). New hash doesn't match (%s)", key.String(),
                       old_hash, expected_hash, tag, new_hash);
    cache_.Drop(key);
  }
}

void DeviceNotifications::handleDeviceNotification(const Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const types::JID from = ag.JID("from");
  const auto user_lid = ag.OptionalJID("lid");
  if (!ag.OK()) {
    host_.Log()->Warnf("Failed to parse device list notification: %v", *ag.Error());
    return;
  }
  auto device = host_.Device();
  // The mapping is stored before the cache check below, so it is learned even when no list is
  // cached. A storage failure is logged and the device changes are still processed.
  if (user_lid && device && device->LIDs && from.Server == types::kDefaultUserServer &&
      user_lid->Server == types::kHiddenUserServer) {
    if (auto st = device->LIDs->PutLIDMapping(ctx, user_lid->ToNonAD(), from.ToNonAD()); !st) {
      host_.Log()->Errorf("Failed to store LID mapping from device notification: %v", st.error());
    }
  }
  if (!cache_.Get(from)) {
    host_.Log()->Debugf("No device list cached for %s, ignoring device list notification", from.String());
    return;
  }
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string hash = cag.String("device_hash");
    const std::string lid_hash = cag.OptionalString("device_lid_hash");
    const binary::Node* dev = child.FindChildByTag({"device"});
    // Without a device child the getter reads an empty attribute map, so the required jid of an
    // add or remove fails the OK check below, while an update, which reads nothing from it,
    // passes.
    auto dag = dev != nullptr ? dev->AttrGetter() : binary::AttrUtility(binary::AttrMap{});
    types::JID device_jid;
    std::optional<types::JID> device_lid;
    if (child.Tag == "add" || child.Tag == "remove") {
      device_jid = dag.JID("jid");
      device_lid = dag.OptionalJID("lid");
    }
    if (!cag.OK() || !dag.OK()) {
      host_.Log()->Warnf("Unexpected data in device list change %s: %v", child.Tag,
                         cag.OK() ? *dag.Error() : *cag.Error());
      continue;
    }
    if (child.Tag == "update") {
      host_.Log()->Debugf("%s's device list updated, dropping cached devices", from.String());
      cache_.Drop(from);
      continue;
    }
    if (child.Tag != "add" && child.Tag != "remove") {
      host_.Log()->Debugf("Unknown device list change tag %s", child.Tag);
      continue;
    }
    applyChange(from, child.Tag, device_jid, hash);
    // The LID list is changed separately because it holds different JIDs and so has its own
    // expected hash; it is left alone unless the user's LID, the device's LID and that hash are
    // all present.
    if (user_lid && device_lid && !lid_hash.empty()) applyChange(user_lid->ToNonAD(), child.Tag, *device_lid, lid_hash);
  }
}

void DeviceNotifications::handleOwnDevicesNotification(const Context&, const binary::Node& devices,
                                                       const types::JID& sender) {
  auto device = host_.Device();
  const auto own_id = device ? device->GetID() : std::nullopt;
  if (!own_id) {
    host_.Log()->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const types::JID own = own_id->ToNonAD();
  const types::JID own_lid = device->GetLID().ToNonAD();
  // The own LID may be unset, and the IsEmpty test keeps an empty sender from matching it.
  if (sender != own && (own_lid.IsEmpty() || sender != own_lid)) {
    host_.Log()->Warnf("Unexpected own device notification sender %s", sender.String());
    return;
  }
  std::vector<types::JID> list;
  std::vector<types::JID> lid_list;
  for (const auto& child : devices.GetChildrenByTag("device")) {
    auto jid = child.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    if (list.size() >= kMaxDevicesPerUser) {
      host_.Log()->Warnf("Own device list is over %d devices, dropping cached devices", kMaxDevicesPerUser);
      cache_.Drop(own);
      if (!own_lid.IsEmpty()) cache_.Drop(own_lid);
      return;
    }
    list.push_back(*jid);
    // The LID list is built from the same device numbers: device 3 of the phone-number JID becomes
    // device 3 of the own LID user.
    if (!own_lid.IsEmpty()) lid_list.emplace_back(own_lid.User, 0, jid->Device, 0, own_lid.Server);
  }
  const std::string expected = devices.AttrGetter().OptionalString("dhash");
  const auto cached = cache_.Get(own);
  const std::string old_hash = cached ? cached->hash : std::string();
  const std::string new_hash = participantListHashV2(list);
  if (new_hash == expected) {
    host_.Log()->Debugf("Received own device list change notification %s -> %s from %s", old_hash, new_hash,
                        sender.String());
    cache_.Put(own, DeviceCacheEntry{list, new_hash});
    // The received hash covers the phone-number list alone, so the hash of the LID list is
    // computed here.
    if (!own_lid.IsEmpty()) cache_.Put(own_lid, DeviceCacheEntry{lid_list, participantListHashV2(lid_list)});
  } else {
    host_.Log()->Warnf("Received own device list change notification %s -> %s from %s, but expected hash was %s",
                       old_hash, new_hash, sender.String(), expected);
    cache_.Drop(own);
    if (!own_lid.IsEmpty()) cache_.Drop(own_lid);
  }
}

}  // namespace kestrel::e2e
