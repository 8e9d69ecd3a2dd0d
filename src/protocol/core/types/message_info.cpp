#include "protocol/core/types/message_info.h"

namespace kestrel::types {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return Sender.String() + " in " + Chat.String();
}

void MessageSource::EachField(FieldWriter& w) const {
  w.Field("Chat", Chat)
      .Field("Sender", Sender)
      .Field("IsFromMe", IsFromMe)
      .Field("IsGroup", IsGroup)
      .Field("AddressingMode", AddressingMode)
      .Field("SenderAlt", SenderAlt)
      .Field("RecipientAlt", RecipientAlt)
      .Field("BroadcastListOwner", BroadcastListOwner)
      .Field("BroadcastRecipients", BroadcastRecipients);
}

void MsgBotInfo::EachField(FieldWriter& w) const {
  w.Field("EditType", EditType)
      .Field("EditTargetID", EditTargetID)
      .Field("EditSenderTimestampMS", EditSenderTimestampMS)
      .Field("ClientThreadID", ClientThreadID);
}

void MsgMetaInfo::EachField(FieldWriter& w) const {
  w.Field("TargetID", TargetID)
      .Field("TargetSender", TargetSender)
      .Field("TargetChat", TargetChat)
      .Field("DeprecatedLIDSession", DeprecatedLIDSession)
      .Field("ThreadMessageID", ThreadMessageID)
      .Field("ThreadMessageSenderJID", ThreadMessageSenderJID);
}

void VerifiedName::EachField(FieldWriter& w) const {
  w.Field("Certificate", ProtoText(Certificate))
      .Field("Details", ProtoText(Details))
      .Field("VerifiedLevel", VerifiedLevel)
      .Field("Version", Version)
      .Field("HostStorage", HostStorage)
      .Field("ActualActors", ActualActors)
      .Field("PrivacyModeTS", PrivacyModeTS);
}

void MessageInfo::EachField(FieldWriter& w) const {
  w.Field("MessageSource", static_cast<const MessageSource&>(*this))
      .Field("ID", ID)
      .Field("ServerID", ServerID)
      .Field("Type", Type)
      .Field("PushName", PushName)
      .Field("Timestamp", Timestamp)
      .Field("Category", Category)
      .Field("Multicast", Multicast)
      .Field("MediaType", MediaType)
      .Field("Edit", Edit)
      .Field("MsgBotInfo", MsgBotInfo)
      .Field("MsgMetaInfo", MsgMetaInfo)
      .Field("StanzaTag", StanzaTag)
      .Field("VerifiedName", VerifiedName)
      .Field("DeviceSentMeta", DeviceSentMeta);
}

}  // namespace kestrel::types
