// What the server says about the connection: stream errors, connect failure
// and success, info bulletins.
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "protocol/core/client.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::core {

void Client::deleteDevice(const Context& ctx, std::string_view failure_format, int code) {
  if (!Store) return;
  auto st = Store->Delete(ctx);
  if (st) return;
  if (code == 0) {
    Log->Warnf(failure_format, st.error());
  } else {
    Log->Warnf(failure_format, code, st.error());
  }
}

void Client::handleStreamError(const Context& ctx, const binary::Node& node) {
  is_logged_in_ = false;
  auto ag = node.AttrGetter();
  std::string code = ag.OptionalString("code");
  std::string conflict_type;
  if (const binary::Node* conflict = node.FindChildByTag({"conflict"})) {
    conflict_type = conflict->AttrGetter().OptionalString("type");
  }
  if (code == "515") {
    if (DisableLoginAutoReconnect) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    uint64_t generation;
    {
      std::shared_lock<std::shared_mutex> g(socket_lock_);
      generation = disconnect_generation_;
    }
    tasks_.Go("reconnect after 515", [this, generation](const Context& c) { reconnectAfter515(c, generation); });
  } else if (code == "401" && conflict_type == "device_removed") {
    expected_disconnect_.Set();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    // The device goes first: handlers of LoggedOut then find it deleted rather than racing the delete.
    deleteDevice(ctx, "Failed to delete store after device_removed error: %v", 0);
    emitInTask("logged out event", events::LoggedOut{false, events::kConnectFailureLoggedOut});
  } else if (conflict_type == "replaced") {
    expected_disconnect_.Set();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    emitInTask("stream replaced event", events::StreamReplaced{});
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == "414" || code == "413") && RefreshCAT) {
    Log->Infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    Status st;
    {
      std::shared_lock<std::shared_mutex> g(socket_lock_);
      st = RefreshCAT(ctx);
    }
    if (!st) {
      Log->Errorf("Failed to refresh CAT: %v", st.error());
      expected_disconnect_.Set();
      emitInTask("CAT refresh error event", events::CATRefreshError{st.error()});
    }
  } else {
    if (Log->Enabled(LogLevel::kError)) Log->Errorf("Unknown stream error: %s", node.String());
    emitInTask("stream error event", events::StreamError{code, node});
  }
}

// Not a wanted disconnect: requests waiting to be resent keep waiting for this
// reconnect. A Disconnect() since the stream error wins over it.
void Client::reconnectAfter515(const Context& ctx, uint64_t generation) {
  Detached d;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    if (generation != disconnect_generation_) {
      reconnect_after_515_ = false;
      return;
    }
    force_auto_reconnect_ = false;
    d = detachLocked();
  }
  finishDetached(std::move(d), false);
  Status st = connectOnce(ctx, ConnectGuard{false, generation});
  reconnect_after_515_ = false;
  if (st) return;
  Log->Errorf("Failed to reconnect after 515 code: %v", st.error());
  if (Is(st.error(), kErrConnectCancelled) || Is(st.error(), kErrAlreadyConnected) || expected_disconnect_.IsSet() ||
      ctx.Done()) {
    return;
  }
  // The reconnect loop takes over, as after any unexpected close.
  emitInTask("disconnected event", events::Disconnected{});
  startAutoReconnect();
}

void Client::handleConnectFailure(const Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::ConnectFailureReason reason{static_cast<int>(ag.Int("reason"))};
  std::string message = ag.OptionalString("message");
  const int code = reason.Code;
  const bool cat = code == 413 || code == 414;
  std::shared_lock<std::shared_mutex> cat_lock(socket_lock_, std::defer_lock);
  if (cat) cat_lock.lock();
  if (!cat && code != 500 && code != 503) {
    force_auto_reconnect_ = false;
    expected_disconnect_.Set();
  }
  if (code == 403) {
    Log->Debugf("Message for 403 connect failure: %s / %s", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    Log->Infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.String());
    deleteDevice(ctx, "Failed to delete store after %d failure: %v", code);
    emitInTask("logged out event", events::LoggedOut{true, reason});
  } else if (code == 402) {
    if (Log->Enabled(LogLevel::kWarn)) Log->Warnf("Temporary ban connect failure: %s", node.String());
    events::TemporaryBan ban;
    ban.Code = events::TempBanReason{static_cast<int>(ag.OptionalInt("code"))};
    // Clamped like the other time attributes: a hostile value must not overflow the nanosecond clock.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000LL;
    ban.Expire = std::chrono::seconds(std::clamp<int64_t>(ag.OptionalInt("expire"), -kMaxSeconds, kMaxSeconds));
    emitInTask("temporary ban event", ban);
  } else if (code == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: %s)", ClientVersionText());
    emitInTask("client outdated event", events::ClientOutdated{});
  } else if (cat && RefreshCAT) {
    Log->Infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", code, message);
    if (auto st = RefreshCAT(ctx); !st) {
      Log->Errorf("Failed to refresh CAT: %v", st.error());
      force_auto_reconnect_ = false;
      expected_disconnect_.Set();
      emitInTask("CAT refresh error event", events::CATRefreshError{st.error()});
    }
  } else if (cat || code == 500 || code == 503) {
    Log->Warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    if (Log->Enabled(LogLevel::kWarn)) Log->Warnf("Unknown connect failure: %s", node.String());
    emitInTask("connect failure event", events::ConnectFailure{reason, message, node});
  }
}

void Client::handleConnectSuccess(const Context& ctx, const binary::Node& node) {
  if (!paired_) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  {
    std::lock_guard<std::mutex> g(state_mu_);
    last_successful_connect_ = clock()->WallNow();
  }
  AutoReconnectErrors = 0;
  is_logged_in_ = true;
  auto ag = node.AttrGetter();
  types::JID lid = ag.JID("lid");
  if (auto err = ag.Error()) Log->Warnf("Connect success without a valid LID: %v", *err);
  auto server_time = ag.OptionalUnixTime("t");
  if (server_time != types::Timestamp{}) {
    auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(server_time - clock()->WallNow());
    server_time_offset_ = (diff.count() + (diff.count() >= 0 ? 500 : -500)) / 1000;
  }
  if (Store) {
    const types::JID stored_lid = Store->GetLID();
    if (!stored_lid.IsZero() && !lid.IsZero() && stored_lid != lid) {
      Log->Warnf("Stored LID doesn't match one in connect success: %s != %s", stored_lid, lid);
      Store->SetLID(types::JID());
    } else if (stored_lid.IsZero() && !lid.IsZero()) {
      Store->SetLID(lid);
      if (auto st = Store->Save(ctx); !st) {
        Log->Warnf("Failed to save device after updating LID: %v", st.error());
      } else {
        Log->Infof("Updated LID to %s", lid);
      }
      if (auto id = Store->GetID()) StoreLIDPNMapping(ctx, lid, *id);
    }
  }
  if (DeleteExpiredPrivacyTokensHook) DeleteExpiredPrivacyTokensHook();
  tasks_.Go("post-connect", [this](const Context& c) { postConnect(c); });
}

void Client::postConnect(const Context& ctx) {
  if (Store && Store->PreKeys) {
    auto db_count = Store->PreKeys->UploadedPreKeyCount(ctx);
    if (!db_count) {
      Log->Errorf("Failed to get number of prekeys in database: %v", db_count.error());
    } else if (auto server_count = getServerPreKeyCount(ctx); !server_count) {
      Log->Warnf("Failed to get number of prekeys on server: %v", server_count.error());
    } else {
      Log->Infof("Database has %d prekeys, server says we have %d", *db_count, *server_count);
      if (*db_count < 5 || *server_count < 5) {
        if (UploadPreKeysHook) UploadPreKeysHook(ctx, *db_count == 0 && *server_count == 0);
        auto after = getServerPreKeyCount(ctx);
        Log->Infof("Prekey count after upload: %d", after.value_or(0));
      }
    }
  }
  if (auto st = SetPassive(ctx, false); !st) Log->Warnf("Failed to send post-connect passive IQ: %v", st.error());
  dispatchEvent(events::Connected{});
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    socket_wait_->Set();
    socket_wait_ = std::make_shared<Event>();
  }
  if (UnifiedSessionInterval > std::chrono::nanoseconds::zero()) sendUnifiedSession(true);
}

Result<int64_t> Client::getServerPreKeyCount(const Context& ctx) {
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = std::string(kIQGet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"count", {}, {}}};
  auto answer = sendIQ(ctx, std::move(q));
  if (!answer) return Fail(Errorf("failed to get prekey count on server: %w", answer.error()));
  auto count = answer->GetChildByTag("count");
  auto ag = count.AttrGetter();
  int64_t value = ag.Int("value");
  if (auto err = ag.Error()) return Fail(*err);
  return value;
}

void Client::handleIB(const Context& ctx, const binary::Node& node) {
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline") {
      dispatchEvent(events::OfflineSyncCompleted{static_cast<int>(ag.OptionalInt("count"))});
    } else if (child.Tag == "offline_preview") {
      events::OfflineSyncPreview preview;
      preview.Total = static_cast<int>(ag.OptionalInt("count"));
      preview.AppDataChanges = static_cast<int>(ag.OptionalInt("appdata"));
      preview.Messages = static_cast<int>(ag.OptionalInt("message"));
      preview.Notifications = static_cast<int>(ag.OptionalInt("notification"));
      preview.Receipts = static_cast<int>(ag.OptionalInt("receipt"));
      dispatchEvent(preview);
    } else if (child.Tag == "downgrade_webclient") {
      emitInTask("qr scanned without multidevice event", events::QRScannedWithoutMultidevice{});
    }
  }
}

void Client::handleIQ(const Context& ctx, const binary::Node& node) {
  const auto& children = node.GetChildren();
  if (children.size() != 1) return;
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::kServerJID) return;
  NodeHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(node_handlers_mu_);
    auto it = node_handlers_.find("iq:" + children[0].Tag);
    if (it != node_handlers_.end()) handler = it->second;
  }
  // Pairing installs "iq:pair-device" and "iq:pair-success".
  if (handler) handler(ctx, node);
}

void Client::handleAckedNode(const Context& ctx, const binary::Node& node) {
  Log->Debugf("No handler installed for %s, acknowledging it", node.Tag);
  sendAck(ctx, node, 0);
}

Status Client::SetPassive(const Context& ctx, bool passive) {
  InfoQuery q;
  q.Namespace = "passive";
  q.Type = std::string(kIQSet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{passive ? "passive" : "active", {}, {}}};
  auto answer = sendIQ(ctx, std::move(q));
  if (!answer) return Fail(answer.error());
  return Ok();
}

Status Client::Logout(const Context& ctx) {
  const auto own_id = Store ? Store->GetID() : std::nullopt;
  if (!own_id || own_id->IsZero()) return Fail(kErrNotLoggedIn);
  InfoQuery q;
  q.Type = std::string(kIQSet);
  q.To = types::kServerJID;
  if (MessengerConfig) {
    q.Namespace = "fbid:devices";
    binary::Node identity{"identity", {}, Bytes(Store->IdentityKey.Pub.begin(), Store->IdentityKey.Pub.end())};
    binary::AttrMap attrs;
    attrs["id"] = std::to_string(own_id->Device);
    q.Content = binary::Nodes{binary::Node{"remove", std::move(attrs), binary::Nodes{identity}}};
  } else {
    q.Namespace = "md";
    binary::AttrMap attrs;
    attrs["jid"] = *own_id;
    attrs["reason"] = std::string("user_initiated");
    q.Content = binary::Nodes{binary::Node{"remove-companion-device", std::move(attrs), {}}};
  }
  if (auto answer = sendIQ(ctx, std::move(q)); !answer) {
    return Fail(Errorf("error sending logout request: %w", answer.error()));
  }
  Disconnect();
  if (auto st = Store->Delete(ctx); !st) return Fail(Errorf("error deleting data from store: %w", st.error()));
  return Ok();
}

void Client::StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) {
  const types::JID* lid = nullptr;
  const types::JID* pn = nullptr;
  if (first.Server == types::kHiddenUserServer && second.Server == types::kDefaultUserServer) {
    lid = &first;
    pn = &second;
  } else if (first.Server == types::kDefaultUserServer && second.Server == types::kHiddenUserServer) {
    lid = &second;
    pn = &first;
  } else {
    return;
  }
  if (!Store || !Store->LIDs) return;
  if (auto st = Store->LIDs->PutLIDMapping(ctx, *lid, *pn); !st) {
    Log->Errorf("Failed to store LID-PN mapping for %s -> %s: %v", *lid, *pn, st.error());
  }
}

void Client::sendUnifiedSession(bool rate_limited) {
  auto clk = clock();
  {
    std::lock_guard<std::mutex> g(unified_session_mu_);
    auto now = clk->Now();
    if (rate_limited && last_unified_session_send_ != Clock::time_point{} &&
        now - last_unified_session_send_ < UnifiedSessionInterval) {
      return;
    }
    last_unified_session_send_ = now;
  }
  constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
  constexpr int64_t kThreeDaysMs = 3LL * 24 * 3600 * 1000;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk->WallNow().time_since_epoch()).count() +
                serverTimeOffset().count() * 1000;
  int64_t id = ((now_ms + kThreeDaysMs) % kWeekMs + kWeekMs) % kWeekMs;
  binary::AttrMap attrs;
  attrs["id"] = std::to_string(id);
  binary::Node node{"ib", {}, binary::Nodes{binary::Node{"unified_session", std::move(attrs), {}}}};
  if (auto sent = sendNode(BackgroundEventCtx, node); !sent) {
    Log->Debugf("Failed to send unified_session telemetry: %v", sent.error());
  }
}

}  // namespace kestrel::core
