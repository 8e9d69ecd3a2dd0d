#include "protocol/appstate/app_state_sync.h"
#include "protocol/core/types/json_util.h"
#include "protocol/core/types/proto_text.h"

namespace kestrel::appstate {
namespace {

using Value = WASyncd::SyncActionValue;

// The named action of the value, sharing its ownership; null when absent.
template <class Has, class Get>
events::SyncAction Part(const std::shared_ptr<const Value>& value, Has has, Get get) {
  if (!value || !((*value).*has)()) return nullptr;
  return events::SyncAction(value, &((*value).*get)());
}

// Clamped: the phone's times are not trusted to fit the clock.
types::Timestamp TimestampOf(const Value& v) { return types::jsonutil::FromUnixMilli(v.timestamp()); }

types::JID ParseOrEmpty(const std::string& text) { return types::ParseJID(text).value_or(types::JID()); }

}  // namespace

Status AppStateSync::collectEventsToDispatch(const Context& ctx, const std::string& name,
                                             std::vector<Mutation> mutations, bool full_sync, bool emit_events,
                                             std::vector<events::Event>& out) {
  if (name == kCriticalUnblockLow && full_sync && !EmitAppStateEventsOnFullSync.load()) {
    std::vector<store::ContactEntry> contacts;
    std::vector<Mutation> rest;
    for (auto& m : mutations) {
      if (m.Index.size() >= 2 && m.Index[0] == "contact") {
        store::ContactEntry entry;
        entry.JID = ParseOrEmpty(m.Index[1]);
        if (m.Action) {
          entry.FirstName = m.Action->contactaction().firstname();
          entry.FullName = m.Action->contactaction().fullname();
        }
        contacts.push_back(std::move(entry));
      } else {
        rest.push_back(std::move(m));
      }
    }
    mutations = std::move(rest);
    log_->Debugf("Mass inserting app state snapshot with %d contacts into the store", contacts.size());
    if (auto st = client_.Store->Contacts->PutAllContactNames(ctx, contacts); !st) {
      return Fail(Errorf("failed to update contact store with data from snapshot: %v", st.error()));
    }
  }
  for (const auto& m : mutations) {
    if (emit_events && m.Op == Operation::kSet) {
      out.push_back(events::AppState{m.Index, m.Action});
    }
    auto e = dispatchAppState(ctx, name, m, full_sync);
    if (emit_events && e) out.push_back(std::move(*e));
  }
  return Ok();
}

std::optional<events::Event> AppStateSync::dispatchAppState(const Context& ctx, const std::string& name,
                                                            const Mutation& m, bool full_sync) {
  auto& device = *client_.Store;
  if (AppStateDebugLogs.load()) {
    log_->Debugf(
        "Received app state mutation patch_name=%s patch_version=%d operation=%s version=%d index=%v "
        "index_mac=%x value_mac=%x action=%v",
        name, m.PatchVersion, OperationName(m.Op), m.Version, m.Index, m.IndexMAC, m.ValueMAC,
        types::ProtoText(m.Action));
  } else {
    log_->Debugf(
        "Received app state mutation patch_name=%s patch_version=%d operation=%s version=%d index=%v "
        "index_mac=%x value_mac=%x",
        name, m.PatchVersion, OperationName(m.Op), m.Version, m.Index, m.IndexMAC, m.ValueMAC);
  }
  static const Value kEmpty;
  const Value& v = m.Action ? *m.Action : kEmpty;
  const std::shared_ptr<const Value>& a = m.Action;

  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    Status st = Ok();
    if (m.Op == Operation::kSet) {
      const std::string& salt = v.nctsaltsyncaction().salt();
      if (!salt.empty()) {
        log_->Debugf("Stored new NCT salt");
        st = device.NCTSalt->PutNCTSalt(ctx, AsBytes(salt));
      }
    } else {
      log_->Debugf("Clearing NCT salt");
      st = device.NCTSalt->DeleteNCTSalt(ctx);
    }
    if (!st) log_->Errorf("Failed to update NCT salt from app state mutation: %v", st.error());
    return std::nullopt;
  }
  if (m.Index.empty()) return std::nullopt;
  if (m.Op == Operation::kRemove && m.Index[0] != "contact") return std::nullopt;

  types::JID jid;
  if (m.Index.size() >= 2) jid = ParseOrEmpty(m.Index[1]);
  const auto ts = TimestampOf(v);
  const std::string& kind = m.Index[0];
  const size_t n = m.Index.size();
  Status st = Ok();
  std::optional<events::Event> out;

  if (kind == "mute") {
    events::Mute e{jid, ts, Part(a, &Value::has_muteaction, &Value::muteaction), full_sync};
    store::TimePoint until{};
    if (v.muteaction().muted()) {
      const int64_t end = v.muteaction().muteendtimestamp();
      until = end < 0 ? store::MutedForever() : types::jsonutil::FromUnixMilli(end);
    }
    st = device.ChatSettings->PutMutedUntil(ctx, jid, until);
    out = std::move(e);
  } else if (kind == "pin_v1") {
    out = events::Pin{jid, ts, Part(a, &Value::has_pinaction, &Value::pinaction), full_sync};
    st = device.ChatSettings->PutPinned(ctx, jid, v.pinaction().pinned());
  } else if (kind == "archive") {
    out = events::Archive{jid, ts, Part(a, &Value::has_archivechataction, &Value::archivechataction), full_sync};
    st = device.ChatSettings->PutArchived(ctx, jid, v.archivechataction().archived());
  } else if (kind == "contact") {
    events::Contact e{jid, ts, nullptr, full_sync};
    if (m.Op == Operation::kSet) {
      e.Action = Part(a, &Value::has_contactaction, &Value::contactaction);
      st = device.Contacts->PutContactName(ctx, jid, v.contactaction().firstname(), v.contactaction().fullname());
    } else {
      st = device.Contacts->PutContactName(ctx, jid, "", "");
    }
    out = std::move(e);
  } else if ((kind == "star" || kind == "deleteMessageForMe") && n >= 5) {
    const types::JID sender = m.Index[4] == "0" ? types::JID() : ParseOrEmpty(m.Index[4]);
    if (kind == "star") {
      out = events::Star{jid,        sender, m.Index[3] == "1",
                         m.Index[2], ts,     Part(a, &Value::has_staraction, &Value::staraction),
                         full_sync};
    } else {
      out = events::DeleteForMe{
          jid,        sender, m.Index[3] == "1",
          m.Index[2], ts,     Part(a, &Value::has_deletemessageformeaction, &Value::deletemessageformeaction),
          full_sync};
    }
  } else if (kind == "clearChat") {
    out = events::ClearChat{jid, ts, Part(a, &Value::has_clearchataction, &Value::clearchataction), full_sync,
                            n > 3 && m.Index[3] == "1"};
  } else if (kind == "deleteChat") {
    out = events::DeleteChat{jid, ts, Part(a, &Value::has_deletechataction, &Value::deletechataction), full_sync,
                             n > 2 && m.Index[2] == "1"};
  } else if (kind == "markChatAsRead") {
    out = events::MarkChatAsRead{jid, ts, Part(a, &Value::has_markchatasreadaction, &Value::markchatasreadaction),
                                 full_sync};
  } else if (kind == "userStatusMute") {
    out = events::UserStatusMute{jid, ts, Part(a, &Value::has_userstatusmuteaction, &Value::userstatusmuteaction),
                                 full_sync};
  } else if (kind == "label_edit" && n >= 2) {
    out = events::LabelEdit{ts, m.Index[1], Part(a, &Value::has_labeleditaction, &Value::labeleditaction), full_sync};
  } else if (kind == "label_jid" && n >= 3) {
    out = events::LabelAssociationChat{ParseOrEmpty(m.Index[2]), ts, m.Index[1],
                                       Part(a, &Value::has_labelassociationaction, &Value::labelassociationaction),
                                       full_sync};
  } else if (kind == "label_message" && n >= 6) {
    out = events::LabelAssociationMessage{ParseOrEmpty(m.Index[2]),
                                          ts,
                                          m.Index[1],
                                          m.Index[3],
                                          Part(a, &Value::has_labelassociationaction, &Value::labelassociationaction),
                                          full_sync};
  } else if (kind == "setting_pushName") {
    out = events::PushNameSetting{ts, Part(a, &Value::has_pushnamesetting, &Value::pushnamesetting), full_sync};
    device.SetPushName(v.pushnamesetting().name());
    if (auto saved = device.Save(ctx); !saved) {
      log_->Errorf("Failed to save device store after updating push name: %v", saved.error());
    }
  } else if (kind == "setting_unarchiveChats") {
    out = events::UnarchiveChatsSetting{ts, Part(a, &Value::has_unarchivechatssetting, &Value::unarchivechatssetting),
                                        full_sync};
  } else if (kind == "wasa_root_secret" && n >= 2) {
    storeWASARootSecrets(ctx, jid, v.wasarootsecretaction());
  } else {
    log_->Debugf("Ignoring app state mutation with unknown index %v in %s", m.Index, name);
  }
  if (!st) log_->Errorf("Failed to update device store after app state mutation: %v", st.error());
  return out;
}

void AppStateSync::storeWASARootSecrets(const Context& ctx, const types::JID& bot,
                                        const WASyncd::WASARootSecretAction& action) {
  auto& device = *client_.Store;
  std::vector<store::MessageSecretInsert> inserts;
  std::vector<std::string> ids;
  const WASyncd::WASARootSecretAction::RootSecretEntry* active = nullptr;
  for (const auto& entry : action.secrets()) {
    store::MessageSecretInsert row;
    row.Chat = bot;
    row.Sender = device.GetLID();
    row.ID = entry.id();
    row.Secret = Bytes(entry.rootsecret().begin(), entry.rootsecret().end());
    inserts.push_back(std::move(row));
    ids.push_back(entry.id());
    if (entry.status() == WASyncd::WASARootSecretAction::RootSecretEntry::ACTIVE &&
        (active == nullptr || entry.epoch() > active->epoch())) {
      active = &entry;
    }
  }
  if (auto st = device.MsgSecrets->PutMessageSecrets(ctx, inserts); !st) {
    log_->Errorf("Failed to update device store after app state mutation: %v", st.error());
    return;
  }
  if (device.ChatSettings) {
    if (auto st = device.ChatSettings->PutWASARootSecretID(ctx, bot, active ? active->id() : std::string()); !st) {
      log_->Errorf("Failed to update device store after app state mutation: %v", st.error());
      return;
    }
  }
  log_->Debugf("Stored WASA root secrets from app state ids=%v bot_jid=%v", ids, bot);
}

}  // namespace kestrel::appstate
