// Metadata shared by the call events.
#pragma once

#include <string>

#include "protocol/core/types/jid.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::types {

struct BasicCallMeta {
  JID From;
  types::Timestamp Timestamp;
  JID CallCreator;
  JID CallCreatorAlt;
  std::string CallID;
  JID GroupJID;

  void EachField(FieldWriter& w) const {
    w.Field("From", From)
        .Field("Timestamp", Timestamp)
        .Field("CallCreator", CallCreator)
        .Field("CallCreatorAlt", CallCreatorAlt)
        .Field("CallID", CallID)
        .Field("GroupJID", GroupJID);
  }
  friend bool operator==(const BasicCallMeta&, const BasicCallMeta&) = default;
  static constexpr std::string_view kTypeName = "types.BasicCallMeta";
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;

  void EachField(FieldWriter& w) const {
    w.Field("RemotePlatform", RemotePlatform).Field("RemoteVersion", RemoteVersion);
  }
  friend bool operator==(const CallRemoteMeta&, const CallRemoteMeta&) = default;
  static constexpr std::string_view kTypeName = "types.CallRemoteMeta";
};

}  // namespace kestrel::types
