// Newsletter posts (plaintext, no Signal encryption) and peer messages to
// the own devices (protocol traffic, one device at a time).
#include "base/format.h"
#include "protocol/e2e/signal_store.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/sender.h"

namespace kestrel::send {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

Result<Sender::Sent> Sender::sendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                                            const Message& message, const std::string& media_id,
                                            MessageDebugTimings& timings) {
  binary::AttrMap attrs;
  attrs["to"] = to;
  attrs["id"] = id;
  attrs["type"] = getTypeFromMessage(message);
  if (!media_id.empty()) attrs["media_id"] = media_id;
  const Message* body = &message;
  bool send_body = true;
  if (message.has_editedmessage()) {
    attrs["edit"] = std::string("3");
    body = &message.editedmessage().message().protocolmessage().editedmessage();
  } else if (message.has_protocolmessage() && message.protocolmessage().type() == ProtocolMessage::REVOKE) {
    attrs["edit"] = std::string("8");
    send_body = false;
  }
  binary::Nodes content;
  if (send_body) {
    const auto clock = access_.Clock();
    auto start = clock->Now();
    std::string raw;
    if (!body->SerializeToString(&raw)) return Fail(Errorf("failed to marshal message: %w", Error::New("encoding")));
    timings.Marshal = clock->Now() - start;
    binary::AttrMap plain_attrs;
    if (auto media = getMediaTypeFromMessage(*body); !media.empty()) plain_attrs["mediatype"] = media;
    content.push_back(binary::Node{"plaintext", std::move(plain_attrs), Bytes(raw.begin(), raw.end())});
  }
  binary::Node node{"message", std::move(attrs), std::move(content)};
  Sent sent;
  if (auto st = sendStanza(ctx, node, sent.data); !st) return Fail(st.error());
  return sent;
}

Result<binary::Node> Sender::preparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                                    const Message& message, MessageDebugTimings& timings) {
  binary::AttrMap attrs;
  attrs["id"] = id;
  attrs["type"] = std::string("text");
  attrs["category"] = std::string("peer");
  attrs["to"] = to;
  if (message.has_protocolmessage()) {
    const auto& pm = message.protocolmessage();
    if (pm.type() == ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      attrs["push_priority"] = std::string("high");
    } else if (pm.has_peerdataoperationrequestmessage() &&
               pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                   WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
      attrs["push_priority"] = std::string("high_force");
      attrs["privacy_sensitive"] = std::string("1");
    }
  }
  std::string raw;
  if (!message.SerializeToString(&raw)) return Fail(Errorf("failed to marshal message: %w", Error::New("encoding")));
  types::JID encryption = to;
  if (to.Server == types::kDefaultUserServer) {
    auto lid = client_.Store->LIDs->GetLIDForPN(ctx, to);
    if (!lid) return Fail(Errorf("failed to get LID for PN %s: %w", to, lid.error()));
    if (!lid->IsZero()) encryption = *lid;
  }
  const auto clock = access_.Clock();
  auto start = clock->Now();
  auto store = e2e::SignalStore::New(*client_.Store, ctx);
  if (!store) return Fail(store.error());
  auto enc = encryptMessageForDevice(fanOutHost(), *store, ctx, AsBytes(raw), nullptr, {}, {}, encryption);
  timings.PeerEncrypt = clock->Now() - start;
  if (!enc) return Fail(Errorf("failed to encrypt peer message for %s: %v", to, enc.error()));
  binary::AttrMap meta;
  meta["appdata"] = std::string("default");
  binary::Nodes content{binary::Node{"meta", std::move(meta), {}}, std::move(enc->enc)};
  if (enc->include_identity) {
    auto identity = makeDeviceIdentityNode();
    if (!identity) return Fail(identity.error());
    content.push_back(std::move(*identity));
  }
  return binary::Node{"message", std::move(attrs), std::move(content)};
}

Result<Sender::Sent> Sender::sendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                             const Message& message, MessageDebugTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  if (!node) return Fail(node.error());
  Sent sent;
  const auto clock = access_.Clock();
  auto start = clock->Now();
  if (auto st = sendStanza(ctx, *node, sent.data); !st) return Fail(st.error());
  timings.Send = clock->Now() - start;
  return sent;
}

}  // namespace kestrel::send
