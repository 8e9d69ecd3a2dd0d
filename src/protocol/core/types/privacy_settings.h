// The account's privacy settings, values as the server sends them.
#pragma once

#include <string>

#include "protocol/core/types/record_format.h"

namespace kestrel::types {

struct PrivacySettings {
  std::string GroupAdd;
  std::string LastSeen;
  std::string Status;
  std::string Profile;
  std::string ReadReceipts;
  std::string CallAdd;
  std::string Online;
  std::string Messages;
  std::string Defense;
  std::string Stickers;

  void EachField(FieldWriter& w) const {
    w.Field("GroupAdd", GroupAdd)
        .Field("LastSeen", LastSeen)
        .Field("Status", Status)
        .Field("Profile", Profile)
        .Field("ReadReceipts", ReadReceipts)
        .Field("CallAdd", CallAdd)
        .Field("Online", Online)
        .Field("Messages", Messages)
        .Field("Defense", Defense)
        .Field("Stickers", Stickers);
  }
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
  static constexpr std::string_view kTypeName = "types.PrivacySettings";
};

}  // namespace kestrel::types
