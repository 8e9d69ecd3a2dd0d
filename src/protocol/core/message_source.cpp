// Chat, sender and alternate addresses of an incoming stanza, from its attributes.
#include "protocol/core/message_source.h"

#include "protocol/core/client.h"
#include "protocol/core/errors.h"

namespace kestrel::core {

namespace {

using types::JID;

bool IsLIDServer(std::string_view server) {
  return server == types::kHiddenUserServer || server == types::kHostedLIDServer;
}

bool IsPNServer(std::string_view server) {
  return server == types::kDefaultUserServer || server == types::kHostedServer;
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

bool IsOwnUser(const OwnAddresses& own, const JID& jid) {
  if (jid.User.empty()) return false;
  if (IsLIDServer(jid.Server)) return !own.LID.User.empty() && jid.User == own.LID.User;
  if (!own.ID) return false;
  if (IsPNServer(jid.Server)) return IsPNServer(own.ID->Server) && jid.User == own.ID->User;
  // Other account kinds (Messenger, interop) keep their own server.
  return jid.Server == own.ID->Server && jid.User == own.ID->User;
}

Result<types::MessageSource> ParseMessageSource(const OwnAddresses& own, const binary::Node& node,
                                                bool requireParticipant) {
  types::MessageSource source;
  if (!own.ID) return Fail(kErrNotLoggedIn);
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.AddressingMode = ag.OptionalString("addressing_mode");
  if (from.Server == types::kGroupServer || from.Server == types::kBroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    if (source.SenderAlt.IsEmpty() && source.AddressingMode != types::kAddressingModeLID) {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    source.IsFromMe = IsOwnUser(own, source.Sender);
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
          for (auto& err : cag.Errors) ag.Errors.push_back(std::move(err));
        }
      }
    }
  } else if (from.Server == types::kNewsletterServer) {
    source.Chat = from;
    source.Sender = from;
  } else if (IsOwnUser(own, from)) {
    from = Unhosted(from);
    source.IsFromMe = true;
    source.Sender = from;
    auto recipient = ag.OptionalJID("recipient");
    source.Chat = recipient ? *recipient : from.ToNonAD();
    source.RecipientAlt = IsLIDServer(source.Chat.Server) ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                                                          : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    auto meta = node.GetOptionalChildByTag("meta");
    if (meta) {
      auto mag = meta->AttrGetter();
      JID target = mag.OptionalJIDOrEmpty("target_chat_jid");
      source.Chat = target.IsEmpty() ? from : target.ToNonAD();
      for (auto& err : mag.Errors) ag.Errors.push_back(std::move(err));
    } else {
      source.Chat = from;
    }
  } else {
    // Checked before the rewrite: a hosted LID chat takes the phone number as its alternate.
    const bool hosted_lid = from.Server == types::kHostedLIDServer;
    from = Unhosted(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    source.SenderAlt = from.Server == types::kHiddenUserServer || hosted_lid ? ag.OptionalJIDOrEmpty("sender_pn")
                                                                             : ag.OptionalJIDOrEmpty("sender_lid");
  }
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  if (auto err = ag.Error()) return Fail(*err);
  return source;
}

Result<types::MsgBotInfo> ParseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo out;
  auto ag = node.AttrGetter();
  out.EditType = ag.OptionalString("edit");
  if (out.EditType == "inner" || out.EditType == "last" || out.EditType == "full") {
    out.EditTargetID = ag.OptionalString("edit_target_id");
    out.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  out.ClientThreadID = ag.OptionalString("client_thread_id");
  if (auto err = ag.Error()) return Fail(*err);
  return out;
}

Result<types::MsgMetaInfo> ParseMsgMetaInfo(const binary::Node& node) {
  types::MsgMetaInfo out;
  auto ag = node.AttrGetter();
  out.TargetID = ag.OptionalString("target_id");
  out.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  out.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  if (node.Attrs.count("deprecated_lid_session") != 0) out.DeprecatedLIDSession = ag.Bool("deprecated_lid_session");
  out.ThreadMessageID = ag.OptionalString("thread_msg_id");
  out.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  if (auto err = ag.Error()) return Fail(*err);
  return out;
}

Result<types::MessageInfo> ParseMessageInfo(const OwnAddresses& own, const binary::Node& node, const LoggerPtr& log,
                                            const VerifiedNameParser& verified_name) {
  auto source = ParseMessageSource(own, node, true);
  if (!source) return Fail(source.error());
  types::MessageInfo info;
  static_cast<types::MessageSource&>(info) = std::move(*source);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (auto err = ag.Error()) return Fail(*err);

  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto bot = ParseMsgBotInfo(child);
      if (bot) {
        info.MsgBotInfo = std::move(*bot);
      } else if (log) {
        log->Warnf("Failed to parse <bot> node in %s: %v", info.ID, bot.error());
      }
    } else if (child.Tag == "meta") {
      auto meta = ParseMsgMetaInfo(child);
      if (meta) {
        info.MsgMetaInfo = std::move(*meta);
      } else if (log) {
        log->Warnf("Failed to parse <meta> node in %s: %v", info.ID, meta.error());
      }
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      if (verified_name) {
        auto vn = verified_name(child);
        if (vn) {
          info.VerifiedName = std::move(*vn);
        } else if (log) {
          log->Warnf("Failed to parse verified_name node in %s: %v", info.ID, vn.error());
        }
      }
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      continue;
    }
    if (auto mt = child.Attrs.find("mediatype"); mt != child.Attrs.end()) {
      info.MediaType = child.AttrGetter().OptionalString("mediatype");
    }
  }
  return info;
}

Result<types::MessageSource> Client::parseMessageSource(const binary::Node& node, bool requireParticipant) {
  OwnAddresses own;
  if (Store) {
    own.ID = Store->GetID();
    own.LID = Store->GetLID();
  }
  return ParseMessageSource(own, node, requireParticipant);
}

}  // namespace kestrel::core
