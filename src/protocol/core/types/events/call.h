// Call events; all but the last two embed BasicCallMeta and carry the call node as Data.
#pragma once

#include <string>

#include "protocol/core/binary/node.h"
#include "protocol/core/types/call.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::events {

struct CallOffer : types::BasicCallMeta, types::CallRemoteMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("CallRemoteMeta", static_cast<const types::CallRemoteMeta&>(*this))
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallOffer";
};

struct CallAccept : types::BasicCallMeta, types::CallRemoteMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("CallRemoteMeta", static_cast<const types::CallRemoteMeta&>(*this))
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallAccept";
};

struct CallPreAccept : types::BasicCallMeta, types::CallRemoteMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("CallRemoteMeta", static_cast<const types::CallRemoteMeta&>(*this))
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallPreAccept";
};

struct CallTransport : types::BasicCallMeta, types::CallRemoteMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("CallRemoteMeta", static_cast<const types::CallRemoteMeta&>(*this))
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallTransport";
};

struct CallOfferNotice : types::BasicCallMeta {
  std::string Media;
  std::string Type;
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("Media", Media)
        .Field("Type", Type)
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallOfferNotice";
};

struct CallRelayLatency : types::BasicCallMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this)).Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallRelayLatency";
};

struct CallTerminate : types::BasicCallMeta {
  std::string Reason;
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this))
        .Field("Reason", Reason)
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallTerminate";
};

struct CallReject : types::BasicCallMeta {
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("BasicCallMeta", static_cast<const types::BasicCallMeta&>(*this)).Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.CallReject";
};

struct UnknownCallEvent {
  binary::Node Node;
  void EachField(FieldWriter& w) const { w.Field("Node", Node); }
  static constexpr std::string_view kTypeName = "events.UnknownCallEvent";
};

struct FBCallEvent {
  std::string ID;
  types::JID From;
  types::JID Chat;
  types::JID Actor;
  types::Timestamp Timestamp;
  std::string CallType;
  std::string EventType;
  types::Duration Duration{0};
  std::string ParentID;
  std::string ServerInfoData;
  binary::Node Data;
  void EachField(FieldWriter& w) const {
    w.Field("ID", ID)
        .Field("From", From)
        .Field("Chat", Chat)
        .Field("Actor", Actor)
        .Field("Timestamp", Timestamp)
        .Field("CallType", CallType)
        .Field("EventType", EventType)
        .Field("Duration", Duration)
        .Field("ParentID", ParentID)
        .Field("ServerInfoData", ServerInfoData)
        .Field("Data", Data);
  }
  static constexpr std::string_view kTypeName = "events.FBCallEvent";
};

}  // namespace kestrel::events
