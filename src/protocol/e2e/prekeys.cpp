#include "protocol/e2e/prekeys.h"

#include "protocol/core/info_query.h"

namespace kestrel::e2e {

using binary::Node;
using binary::Nodes;

namespace {

core::InfoQuery EncryptIQ(std::string_view type, Nodes content) {
  core::InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = std::string(type);
  q.To = types::kServerJID;
  q.Content = std::move(content);
  return q;
}

}  // namespace

Result<int64_t> PreKeys::getServerPreKeyCount(const Context& ctx) {
  auto answer = host_.SendIQ(ctx, EncryptIQ(core::kIQGet, Nodes{Node{"count", {}, {}}}));
  if (!answer) return Fail(Errorf("failed to get prekey count on server: %w", answer.error()));
  auto ag = answer->GetChildByTag("count").AttrGetter();
  int64_t value = ag.Int("value");
  if (auto err = ag.Error()) return Fail(*err);
  return value;
}

void PreKeys::uploadPreKeys(const Context& ctx, bool initial_upload) {
  std::lock_guard<std::mutex> g(upload_mu_);
  const LoggerPtr& log = host_.Log();
  auto now = host_.Clock()->Now();
  if (last_upload_ != Clock::time_point{} && last_upload_ + kPreKeyUploadGuard > now) {
    auto count = getServerPreKeyCount(ctx);
    if (count.value_or(0) >= kWantedPreKeyCount) {
      log->Infof("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto device = host_.Device();
  if (!device || !device->PreKeys) return;
  auto keys = device->PreKeys->GetOrGenPreKeys(ctx, initial_upload ? kInitialPreKeyCount : kWantedPreKeyCount);
  if (!keys) {
    log->Errorf("Failed to get prekeys to upload: %v", keys.error());
    return;
  }
  log->Infof("Uploading %d new prekeys to server", keys->size());
  auto answer = host_.SendIQ(ctx, EncryptIQ(core::kIQSet, preKeyUploadContent(*device, *keys)));
  if (!answer) {
    log->Errorf("Failed to send request to upload prekeys: %v", answer.error());
    return;
  }
  log->Infof("Got response to uploading prekeys");
  if (!keys->empty()) {
    if (auto st = device->PreKeys->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !st) {
      log->Warnf("Failed to mark prekeys as uploaded: %v", st.error());
      return;
    }
  }
  last_upload_ = host_.Clock()->Now();
  PreKeysUploaded.Set();
}

Result<std::map<types::JID, preKeyResp>> PreKeys::fetchPreKeys(const Context& ctx,
                                                               const std::vector<types::JID>& users) {
  Nodes requests;
  requests.reserve(users.size());
  for (const auto& jid : users) {
    requests.push_back(Node{"user", {{"jid", jid}, {"reason", std::string("identity")}}, {}});
  }
  auto answer = host_.SendIQ(ctx, EncryptIQ(core::kIQGet, Nodes{Node{"key", {}, std::move(requests)}}));
  if (!answer) return Fail(Errorf("failed to send prekey request: %w", answer.error()));
  if (answer->GetChildren().empty()) return Fail(Error::New("got empty response to prekey request"));
  std::map<types::JID, preKeyResp> out;
  const Node list = answer->GetChildByTag("list");
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    types::JID jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    preKeyResp resp;
    if (bundle) {
      resp.bundle = std::move(*bundle);
    } else {
      resp.err = bundle.error();
    }
    out[jid] = std::move(resp);
  }
  return out;
}

std::map<types::JID, PreKeyBundle> PreKeys::fetchPreKeysNoError(const Context& ctx,
                                                                const std::vector<types::JID>& users) {
  if (users.empty()) return {};
  auto resp = fetchPreKeys(ctx, users);
  if (!resp) {
    host_.Log()->Warnf("Failed to fetch prekeys for %v with no existing session: %v", users, resp.error());
    return {};
  }
  std::map<types::JID, PreKeyBundle> out;
  for (auto& [jid, r] : *resp) {
    if (r.err) {
      host_.Log()->Warnf("Failed to fetch prekey for %s: %v", jid, *r.err);
      continue;
    }
    out.emplace(jid, std::move(*r.bundle));
  }
  return out;
}

void PreKeys::handleEncryptNotification(const Context& ctx, const Node& node) {
  const LoggerPtr& log = host_.Log();
  auto ag = node.AttrGetter();
  types::JID from = ag.OptionalJIDOrEmpty("from");
  if (from == types::kServerJID) {
    auto count_ag = node.GetChildByTag("count").AttrGetter();
    int64_t value = count_ag.Int("value");
    if (!count_ag.OK()) {
      log->Warnf("Didn't get number of OTKs left in encryption notification %s", node.String());
      return;
    }
    log->Infof("Got prekey count from server: %s", node.String());
    if (value < kMinPreKeyCount) uploadPreKeys(ctx, false);
    return;
  }
  if (node.FindChildByTag({"identity"}) != nullptr) {
    log->Infof("Got identity change for %s: %s, deleting all identities/sessions for that number", from, node.String());
    auto device = host_.Device();
    if (device && device->Identities) {
      if (auto st = device->Identities->DeleteAllIdentities(ctx, from.User); !st) {
        log->Warnf("Failed to delete all identities of %s from store after identity change: %v", from, st.error());
      }
      if (auto st = device->Sessions->DeleteAllSessions(ctx, from.User); !st) {
        log->Warnf("Failed to delete all sessions of %s from store after identity change: %v", from, st.error());
      }
    }
    events::IdentityChange ev;
    ev.JID = from;
    ev.Timestamp = ag.OptionalUnixTime("t");
    ev.Implicit = false;
    host_.DispatchEvent(ev);
    return;
  }
  log->Debugf("Got unknown encryption notification from server: %s", node.String());
}

Status PreKeys::clearUntrustedIdentity(const Context& ctx, const types::JID& device_jid) {
  auto device = host_.Device();
  if (!device || !device->Identities) return Fail(Error::New("no device store"));
  std::string address = device_jid.SignalAddress().String();
  if (auto st = device->Identities->DeleteIdentity(ctx, address); !st) {
    return Fail(Errorf("failed to delete identity: %w", st.error()));
  }
  if (auto st = device->Sessions->DeleteSession(ctx, address); !st) {
    return Fail(Errorf("failed to delete session: %w", st.error()));
  }
  events::IdentityChange ev;
  ev.JID = device_jid;
  ev.Timestamp = host_.Clock()->WallNow();
  ev.Implicit = true;
  EventPoster poster;
  {
    std::lock_guard<std::mutex> g(poster_mu_);
    poster = poster_;
  }
  auto dispatch = [this, ev](const Context&) { host_.DispatchEvent(ev); };
  if (poster) {
    poster(std::move(dispatch));
  } else {
    host_.Go("implicit identity change event", std::move(dispatch));
  }
  return Ok();
}

void PreKeys::migrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid) {
  auto device = host_.Device();
  if (!device || !device->Sessions) return;
  if (auto st = device->Sessions->MigratePNToLID(ctx, pn, lid); !st) {
    host_.Log()->Errorf("Failed to migrate signal store from %s to %s: %v", pn, lid, st.error());
  }
}

}  // namespace kestrel::e2e
