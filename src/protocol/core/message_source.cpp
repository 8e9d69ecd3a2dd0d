// Chat, sender and alternate addresses of an incoming stanza, from its attributes.
#include "protocol/core/client.h"
#include "protocol/core/errors.h"

namespace kestrel::core {

namespace {

using types::JID;

bool IsLIDServer(const JID& jid) {
  return jid.Server == types::kHiddenUserServer || jid.Server == types::kHostedLIDServer;
}

// Hosted addresses name the same accounts as their regular forms.
JID Unhosted(JID jid) {
  if (jid.Server == types::kHostedServer) {
    jid.Server = std::string(types::kDefaultUserServer);
    jid.RawAgent = 0;
  } else if (jid.Server == types::kHostedLIDServer) {
    jid.Server = std::string(types::kHiddenUserServer);
    jid.RawAgent = 0;
  }
  return jid;
}

}  // namespace

Result<types::MessageSource> Client::parseMessageSource(const binary::Node& node, bool requireParticipant) {
  types::MessageSource source;
  std::optional<JID> own_id;
  JID own_lid;
  if (Store) {
    own_id = Store->GetID();
    own_lid = Store->GetLID();
  }
  if (!own_id) return Fail(kErrNotLoggedIn);
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.AddressingMode = ag.OptionalString("addressing_mode");
  auto is_own_user = [&](const JID& jid) {
    return !jid.User.empty() && (jid.User == own_id->User || jid.User == own_lid.User);
  };
  if (from.Server == types::kGroupServer || from.Server == types::kBroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    if (source.SenderAlt.IsEmpty() && source.AddressingMode != types::kAddressingModeLID) {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    source.IsFromMe = is_own_user(source.Sender);
    if (from.Server == types::kBroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto participants = source.IsFromMe ? node.GetOptionalChildByTag("participants") : std::nullopt;
      if (participants) {
        for (const auto& to : participants->GetChildren()) {
          if (to.Tag != "to") continue;
          auto cag = to.AttrGetter();
          JID jid = cag.JID("jid");
          if (jid.Server == types::kHiddenUserServer) {
            source.BroadcastRecipients.push_back({jid, cag.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            source.BroadcastRecipients.push_back({cag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
          }
          if (auto err = cag.Error()) ag.Errors.push_back(*err);
        }
      }
    }
  } else if (from.Server == types::kNewsletterServer) {
    source.Chat = from;
    source.Sender = from;
  } else if (is_own_user(from)) {
    from = Unhosted(from);
    source.IsFromMe = true;
    source.Sender = from;
    auto recipient = ag.OptionalJID("recipient");
    source.Chat = recipient ? *recipient : from.ToNonAD();
    source.RecipientAlt = IsLIDServer(source.Chat) ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                                                   : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    auto meta = node.GetOptionalChildByTag("meta");
    if (meta) {
      auto mag = meta->AttrGetter();
      JID target = mag.OptionalJIDOrEmpty("target_chat_jid");
      source.Chat = target.IsEmpty() ? from : target.ToNonAD();
      if (auto err = mag.Error()) ag.Errors.push_back(*err);
    } else {
      source.Chat = from;
    }
  } else {
    from = Unhosted(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    source.SenderAlt = from.Server == types::kHiddenUserServer || source.Chat.Server == types::kHostedLIDServer
                           ? ag.OptionalJIDOrEmpty("sender_pn")
                           : ag.OptionalJIDOrEmpty("sender_lid");
  }
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  if (auto err = ag.Error()) return Fail(*err);
  return source;
}

}  // namespace kestrel::core
