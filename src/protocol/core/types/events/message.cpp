#include "protocol/core/types/events/message.h"

namespace kestrel::events {
namespace {

using WAWebProtobufsE2E::FutureProofMessage;
using Proto = WAWebProtobufsE2E::Message;

// The inner message of a wrapper field, when both are present.
const Proto* Inner(bool has, const FutureProofMessage& wrapper) {
  if (!has || !wrapper.has_message()) return nullptr;
  return &wrapper.message();
}

}  // namespace

Message& Message::UnwrapRaw() {
  if (RawMessage == nullptr) return *this;
  // Aliasing pointers into RawMessage keep the raw record alive and avoid copies.
  auto at = [this](const Proto* p) { return std::shared_ptr<const Proto>(RawMessage, p); };
  std::shared_ptr<const Proto> msg = RawMessage;
  if (msg->has_devicesentmessage() && msg->devicesentmessage().has_message()) {
    const auto& sent = msg->devicesentmessage();
    Info.DeviceSentMeta = types::DeviceSentMeta{sent.destinationjid(), sent.phash()};
    msg = at(&sent.message());
  }
  if (const Proto* p = Inner(msg->has_botinvokemessage(), msg->botinvokemessage())) {
    msg = at(p);
    IsBotInvoke = true;
  }
  if (const Proto* p = Inner(msg->has_ephemeralmessage(), msg->ephemeralmessage())) {
    msg = at(p);
    IsEphemeral = true;
  }
  if (const Proto* p = Inner(msg->has_viewoncemessage(), msg->viewoncemessage())) {
    msg = at(p);
    IsViewOnce = true;
  }
  if (const Proto* p = Inner(msg->has_viewoncemessagev2(), msg->viewoncemessagev2())) {
    msg = at(p);
    IsViewOnce = true;
    IsViewOnceV2 = true;
  }
  if (const Proto* p = Inner(msg->has_viewoncemessagev2extension(), msg->viewoncemessagev2extension())) {
    msg = at(p);
    IsViewOnce = true;
    IsViewOnceV2 = true;
    IsViewOnceV2Extension = true;
  }
  if (const Proto* p = Inner(msg->has_spoilermessage(), msg->spoilermessage())) {
    msg = at(p);
    IsSpoiler = true;
  }
  if (const Proto* p = Inner(msg->has_groupmentionedmessage(), msg->groupmentionedmessage())) {
    msg = at(p);
    IsGroupMentioned = true;
  }
  if (const Proto* p = Inner(msg->has_audiostickermessage(), msg->audiostickermessage())) {
    msg = at(p);
    IsAudioSticker = true;
  }
  if (const Proto* p = Inner(msg->has_lottiestickermessage(), msg->lottiestickermessage())) {
    msg = at(p);
    IsLottieSticker = true;
  }
  if (const Proto* p = Inner(msg->has_documentwithcaptionmessage(), msg->documentwithcaptionmessage())) {
    msg = at(p);
    IsDocumentWithCaption = true;
  }
  if (const Proto* p = Inner(msg->has_editedmessage(), msg->editedmessage())) {
    msg = at(p);
    IsEdit = true;
  }
  if (!msg->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    auto copy = std::make_shared<Proto>(*msg);
    *copy->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
    msg = std::move(copy);
  }
  Message_ = std::move(msg);
  return *this;
}

void Message::EachField(FieldWriter& w) const {
  w.Field("Info", Info)
      .Field("Message", types::ProtoText(Message_))
      .Field("IsEphemeral", IsEphemeral)
      .Field("IsViewOnce", IsViewOnce)
      .Field("IsViewOnceV2", IsViewOnceV2)
      .Field("IsViewOnceV2Extension", IsViewOnceV2Extension)
      .Field("IsDocumentWithCaption", IsDocumentWithCaption)
      .Field("IsLottieSticker", IsLottieSticker)
      .Field("IsAudioSticker", IsAudioSticker)
      .Field("IsGroupMentioned", IsGroupMentioned)
      .Field("IsBotInvoke", IsBotInvoke)
      .Field("IsEdit", IsEdit)
      .Field("IsSpoiler", IsSpoiler)
      .Field("SourceWebMsg", types::ProtoText(SourceWebMsg))
      .Field("UnavailableRequestID", UnavailableRequestID)
      .Field("RetryCount", RetryCount)
      .Field("NewsletterMeta", NewsletterMeta)
      .Field("RawMessage", types::ProtoText(RawMessage));
}

}  // namespace kestrel::events
