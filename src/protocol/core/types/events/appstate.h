// App state events. Sync actions are schema records of app-state sync, held as
// their generic base until that schema is compiled in; each event names its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/proto_text.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kestrel::events {

using SyncAction = std::shared_ptr<const google::protobuf::Message>;

struct AppState {
  std::vector<std::string> Index;
  SyncAction SyncActionValue;  // the embedded sync action value
  void EachField(FieldWriter& w) const {
    w.Field("Index", Index).Field("SyncActionValue", types::ProtoText(SyncActionValue));
  }
  static constexpr std::string_view kTypeName = "events.AppState";
};

struct AppStateSyncComplete {
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
  void EachField(FieldWriter& w) const { w.Field("Name", Name).Field("Version", Version).Field("Recovery", Recovery); }
  static constexpr std::string_view kTypeName = "events.AppStateSyncComplete";
};

struct AppStateSyncError {
  std::string Name;
  std::optional<kestrel::Error> Error;
  bool FullSync = false;
  void EachField(FieldWriter& w) const { w.Field("Name", Name).Field("Error", Error).Field("FullSync", FullSync); }
  static constexpr std::string_view kTypeName = "events.AppStateSyncError";
};

struct Contact {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.Contact";
};

struct PushNameSetting {
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("Timestamp", Timestamp).Field("Action", types::ProtoText(Action)).Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.PushNameSetting";
};

struct Mute {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.Mute";
};

struct Pin {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.Pin";
};

struct Archive {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.Archive";
};

struct UserStatusMute {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.UserStatusMute";
};

struct MarkChatAsRead {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.MarkChatAsRead";
};

struct ClearChat {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync)
        .Field("DeleteMedia", DeleteMedia);
  }
  static constexpr std::string_view kTypeName = "events.ClearChat";
};

struct DeleteChat {
  types::JID JID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync)
        .Field("DeleteMedia", DeleteMedia);
  }
  static constexpr std::string_view kTypeName = "events.DeleteChat";
};

struct Star {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("ChatJID", ChatJID)
        .Field("SenderJID", SenderJID)
        .Field("IsFromMe", IsFromMe)
        .Field("MessageID", MessageID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.Star";
};

struct DeleteForMe {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("ChatJID", ChatJID)
        .Field("SenderJID", SenderJID)
        .Field("IsFromMe", IsFromMe)
        .Field("MessageID", MessageID)
        .Field("Timestamp", Timestamp)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.DeleteForMe";
};

struct LabelEdit {
  types::Timestamp Timestamp;
  std::string LabelID;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("Timestamp", Timestamp)
        .Field("LabelID", LabelID)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.LabelEdit";
};

struct LabelAssociationChat {
  types::JID JID;
  types::Timestamp Timestamp;
  std::string LabelID;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("LabelID", LabelID)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.LabelAssociationChat";
};

struct LabelAssociationMessage {
  types::JID JID;
  types::Timestamp Timestamp;
  std::string LabelID;
  std::string MessageID;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("Timestamp", Timestamp)
        .Field("LabelID", LabelID)
        .Field("MessageID", MessageID)
        .Field("Action", types::ProtoText(Action))
        .Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.LabelAssociationMessage";
};

struct UnarchiveChatsSetting {
  types::Timestamp Timestamp;
  SyncAction Action;
  bool FromFullSync = false;
  void EachField(FieldWriter& w) const {
    w.Field("Timestamp", Timestamp).Field("Action", types::ProtoText(Action)).Field("FromFullSync", FromFullSync);
  }
  static constexpr std::string_view kTypeName = "events.UnarchiveChatsSetting";
};

}  // namespace kestrel::events
