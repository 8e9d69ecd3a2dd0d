#include "protocol/history/web_message.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/format.h"
#include "protocol/core/types/json_util.h"

namespace kestrel::history {

namespace {

using types::JID;

bool SenderIsChat(const JID& chat) {
  return chat.Server == types::kDefaultUserServer || chat.Server == types::kHiddenUserServer ||
         chat.Server == types::kNewsletterServer || chat.Server == types::kBotServer;
}

Result<JID> ParsedSender(const std::string& id, const std::string& text) {
  auto jid = types::ParseJID(text);
  if (!jid) return Fail(Errorf("failed to parse sender of message %s: %v", id, jid.error()));
  return jid;
}

Result<JID> OwnSender(const OwnJIDs& own, const JID& chat, const WAWebProtobufsHistorySync::WebMessageInfo& web) {
  if (!web.originalselfauthoruserjidstring().empty()) {
    return ParsedSender(web.key().id(), web.originalselfauthoruserjidstring());
  }
  if (chat.Server == types::kHiddenUserServer && !own.LID.IsEmpty()) return own.LID.ToNonAD();
  if (!own.ID) return Fail(Error::New("the store doesn't contain a device JID"));
  return own.ID->ToNonAD();
}

Result<JID> OtherSender(const JID& chat, const WAWebProtobufsHistorySync::WebMessageInfo& web) {
  if (SenderIsChat(chat)) return chat;
  if (!web.participant().empty()) return ParsedSender(web.key().id(), web.participant());
  if (!web.key().participant().empty()) return ParsedSender(web.key().id(), web.key().participant());
  return Fail(Errorf("couldn't find sender of message %s", web.key().id()));
}

}  // namespace

Result<events::Message> ParseWebMessage(const OwnJIDs& own, const JID& chat_in,
                                        const WAWebProtobufsHistorySync::WebMessageInfo& web) {
  events::Message evt;
  auto& info = evt.Info;
  if (!chat_in.IsEmpty()) {
    info.Chat = chat_in;
  } else {
    auto parsed = types::ParseJID(web.key().remotejid());
    if (!parsed) return Fail(Errorf("no chat JID provided and failed to parse remote JID: %w", parsed.error()));
    info.Chat = *parsed;
  }
  info.IsFromMe = web.key().fromme();
  info.IsGroup = info.Chat.Server == types::kGroupServer;
  info.ID = web.key().id();
  info.PushName = web.pushname();
  // Clamped: a time centuries away does not fit the clock.
  info.Timestamp = types::jsonutil::FromUnix(static_cast<int64_t>(std::min<uint64_t>(web.messagetimestamp(), INT64_MAX)));

  auto sender = info.IsFromMe ? OwnSender(own, info.Chat, web) : OtherSender(info.Chat, web);
  if (!sender) return Fail(sender.error());
  info.Sender = *sender;

  if (web.has_commentmetadata() && web.commentmetadata().has_commentparentkey()) {
    const auto& parent = web.commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    if (!parent.participant().empty()) {
      auto thread_sender = ParsedSender(info.ID, parent.participant());
      if (!thread_sender) return Fail(thread_sender.error());
      info.MsgMetaInfo.ThreadMessageSenderJID = *thread_sender;
    }
  }

  evt.RawMessage = std::make_shared<const WAWebProtobufsE2E::Message>(web.message());
  evt.SourceWebMsg = std::make_shared<const WAWebProtobufsHistorySync::WebMessageInfo>(web);
  evt.UnwrapRaw();
  if (evt.Message_ && evt.Message_->has_protocolmessage() &&
      evt.Message_->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    const auto& pm = evt.Message_->protocolmessage();
    info.ID = pm.key().id();
    evt.Message_ = std::make_shared<const WAWebProtobufsE2E::Message>(pm.editedmessage());
  }
  return evt;
}

}  // namespace kestrel::history
