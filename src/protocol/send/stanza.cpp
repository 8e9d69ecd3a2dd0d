// The plaintexts of a message, the stanza around the per-device payloads,
// and its content nodes.
#include "base/format.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"

namespace kestrel::send {

using WAWebProtobufsE2E::Message;

Result<Sender::Marshalled> Sender::marshalMessage(const types::JID& to, const Message& message) {
  Marshalled out;
  std::string raw;
  if (!message.SerializeToString(&raw)) return Fail(Errorf("failed to marshal message: %w", Error::New("encoding")));
  out.plaintext.assign(raw.begin(), raw.end());
  if (to.Server != types::kGroupServer && to.Server != types::kNewsletterServer) {
    Message dsm;
    auto* sent = dsm.mutable_devicesentmessage();
    sent->set_destinationjid(to.String());
    *sent->mutable_message() = message;
    if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
    std::string dsm_raw;
    if (!dsm.SerializeToString(&dsm_raw)) {
      return Fail(Errorf("failed to marshal message (for own devices): %w", Error::New("encoding")));
    }
    out.dsm = Bytes(dsm_raw.begin(), dsm_raw.end());
  }
  return out;
}

Result<binary::Node> Sender::makeDeviceIdentityNode() {
  std::string raw;
  if (!client_.Store->Account.SerializeToString(&raw)) return Fail(Error::New("failed to marshal device identity"));
  return binary::Node{"device-identity", {}, Bytes(raw.begin(), raw.end())};
}

binary::Nodes Sender::getMessageContent(binary::Node base, const Message& message, const binary::AttrMap& attrs,
                                        bool include_identity, const nodeExtraParams& extra) {
  binary::Nodes content;
  content.push_back(std::move(base));
  if (include_identity) {
    auto identity = makeDeviceIdentityNode();
    if (identity) {
      content.push_back(std::move(*identity));
    } else {
      client_.Log->Errorf("Failed to build device identity node: %v", identity.error());
    }
  }
  const auto type_it = attrs.find("type");
  const std::string type = type_it == attrs.end() ? "" : binary::ValueText(type_it->second);
  const Message& inner = unwrapForAttrs(message);
  if (type == "poll") {
    binary::AttrMap a;
    a["polltype"] = std::string(inner.has_pollupdatemessage() ? "vote" : "creation");
    content.push_back(binary::Node{"meta", std::move(a), {}});
  } else if (type == "event") {
    binary::AttrMap a;
    a["event_type"] = std::string(inner.has_secretencryptedmessage() ? "edit" : "creation");
    content.push_back(binary::Node{"meta", std::move(a), {}});
  }
  if (extra.botNode) content.push_back(*extra.botNode);
  if (extra.metaNode) content.push_back(*extra.metaNode);
  for (const auto& n : extra.additionalNodes) content.push_back(n);
  if (auto button = getButtonTypeFromMessage(message); !button.empty()) {
    content.push_back(binary::Node{"biz", {}, binary::Nodes{binary::Node{button, getButtonAttributes(message), {}}}});
  }
  return content;
}

Result<PreparedNode> Sender::prepareMessageNode(const Context& ctx, const std::string& id, const Message& message,
                                                const std::vector<types::JID>& participants, const types::JID& to,
                                                ByteView plaintext, std::optional<ByteView> dsm,
                                                MessageDebugTimings& timings, const nodeExtraParams& extra) {
  const auto clock = access_.Clock();
  auto start = clock->Now();
  if (!users_) return Fail(Errorf("failed to get device list: %w", Error::New("no user module")));
  auto all = users_->users.GetUserDevices(ctx, participants);
  timings.GetDevices = clock->Now() - start;
  if (!all) return Fail(Errorf("failed to get device list: %w", all.error()));
  std::vector<types::JID> devices;
  devices.reserve(all->size());
  for (auto& d : *all) {
    if (to.Server == types::kGroupServer && (d.Server == types::kHostedServer || d.Server == types::kHostedLIDServer)) {
      continue;
    }
    devices.push_back(std::move(d));
  }
  binary::AttrMap enc_attrs;
  const std::string media_type = getMediaTypeFromMessage(message);
  if (dsm && !media_type.empty()) enc_attrs["mediatype"] = media_type;
  const std::string edit = getEditAttribute(message);
  if (hidesDecryptFailure(message)) enc_attrs["decrypt-fail"] = std::string("hide");

  binary::AttrMap attrs;
  attrs["id"] = id;
  attrs["type"] = getTypeFromMessage(message);
  attrs["to"] = to;
  if (!extra.peerRecipientPN.IsZero()) attrs["peer_recipient_pn"] = extra.peerRecipientPN;
  if (!extra.addressingMode.empty()) attrs["addressing_mode"] = extra.addressingMode;
  if (!edit.empty()) attrs["edit"] = edit;

  start = clock->Now();
  auto fan = encryptMessageForDevices(fanOutHost(), ctx, devices, id, enc_attrs, plaintext, dsm);
  timings.PeerEncrypt = clock->Now() - start;
  if (!fan) return Fail(fan.error());

  binary::Node participants_node{"participants", {}, std::move(fan->to_nodes)};
  auto content = getMessageContent(std::move(participants_node), message, attrs, fan->include_identity, extra);
  PreparedNode out;
  out.node = binary::Node{"message", std::move(attrs), std::move(content)};
  out.devices = std::move(fan->encrypted);
  recent_.setRecipients(to, id, out.devices);
  return out;
}

}  // namespace kestrel::send
