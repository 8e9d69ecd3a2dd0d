// Presence, user and privacy events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/privacy_settings.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::events {

struct Presence {
  types::JID From;
  bool Unavailable = false;
  types::Timestamp LastSeen;  // zero when unknown
  void EachField(FieldWriter& w) const {
    w.Field("From", From).Field("Unavailable", Unavailable).Field("LastSeen", LastSeen);
  }
  static constexpr std::string_view kTypeName = "events.Presence";
};

struct ChatPresence : types::MessageSource {
  std::string State;  // "composing" or "paused"
  std::string Media;  // "" or "audio"
  void EachField(FieldWriter& w) const {
    w.Field("MessageSource", static_cast<const types::MessageSource&>(*this))
        .Field("State", State)
        .Field("Media", Media);
  }
  static constexpr std::string_view kTypeName = "events.ChatPresence";
};

struct Picture {
  types::JID JID;
  types::JID Author;
  types::Timestamp Timestamp;
  bool Remove = false;
  std::string PictureID;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Author", Author)
        .Field("Timestamp", Timestamp)
        .Field("Remove", Remove)
        .Field("PictureID", PictureID);
  }
  static constexpr std::string_view kTypeName = "events.Picture";
};

struct UserAbout {
  types::JID JID;
  std::string Status;
  types::Timestamp Timestamp;
  void EachField(FieldWriter& w) const { w.Field("JID", JID).Field("Status", Status).Field("Timestamp", Timestamp); }
  static constexpr std::string_view kTypeName = "events.UserAbout";
};

struct PushName {
  types::JID JID;
  types::JID JIDAlt;
  std::optional<types::MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("JIDAlt", JIDAlt)
        .Field("Message", Message)
        .Field("OldPushName", OldPushName)
        .Field("NewPushName", NewPushName);
  }
  static constexpr std::string_view kTypeName = "events.PushName";
};

struct BusinessName {
  types::JID JID;
  std::optional<types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Message", Message)
        .Field("OldBusinessName", OldBusinessName)
        .Field("NewBusinessName", NewBusinessName);
  }
  static constexpr std::string_view kTypeName = "events.BusinessName";
};

struct PrivacySettings {
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
  void EachField(FieldWriter& w) const {
    w.Field("NewSettings", NewSettings)
        .Field("GroupAddChanged", GroupAddChanged)
        .Field("LastSeenChanged", LastSeenChanged)
        .Field("StatusChanged", StatusChanged)
        .Field("ProfileChanged", ProfileChanged)
        .Field("ReadReceiptsChanged", ReadReceiptsChanged)
        .Field("OnlineChanged", OnlineChanged)
        .Field("CallAddChanged", CallAddChanged)
        .Field("MessagesChanged", MessagesChanged)
        .Field("DefenseChanged", DefenseChanged)
        .Field("StickersChanged", StickersChanged);
  }
  static constexpr std::string_view kTypeName = "events.PrivacySettings";
};

// "block" or "unblock" for a change; the list action as the server sends it.
using BlocklistAction = std::string;
using BlocklistChangeAction = std::string;
inline constexpr std::string_view kBlocklistChangeActionBlock = "block";
inline constexpr std::string_view kBlocklistChangeActionUnblock = "unblock";

struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
  void EachField(FieldWriter& w) const { w.Field("JID", JID).Field("Action", Action); }
  static constexpr std::string_view kTypeName = "events.BlocklistChange";
};

struct Blocklist {
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
  void EachField(FieldWriter& w) const {
    w.Field("Action", Action).Field("DHash", DHash).Field("PrevDHash", PrevDHash).Field("Changes", Changes);
  }
  static constexpr std::string_view kTypeName = "events.Blocklist";
};

}  // namespace kestrel::events
