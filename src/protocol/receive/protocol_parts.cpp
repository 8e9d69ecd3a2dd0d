// What a decrypted message carries besides its content: its secret (for later
// reactions, poll votes and edits), a group sender key, and the protocol
// messages of the own phone (handed on in protocol_message.cpp).
#include "protocol/e2e/group_ops.h"
#include "protocol/receive/receiver.h"

namespace kestrel::receive {

namespace {

using types::JID;
using WAWebProtobufsE2E::Message;

// The message inside a device-sent wrapper, else the message itself.
const Message& Unwrapped(const Message& msg) {
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) return msg.devicesentmessage().message();
  return msg;
}

}  // namespace

bool Receiver::processProtocolParts(const Context& ctx, const types::MessageInfo& info, const Message& msg) {
  storeMessageSecret(ctx, info, msg);
  const Message& inner = Unwrapped(msg);
  if (inner.has_senderkeydistributionmessage()) {
    const auto& skdm = inner.senderkeydistributionmessage();
    if (!info.IsGroup) {
      client_.Log->Warnf("Got sender key distribution message in non-group chat %s from %s (skdm group ID %s)",
                         info.Chat, info.Sender, skdm.groupid());
    } else {
      JID sender = info.Sender;
      if (sender.Server == types::kDefaultUserServer && info.SenderAlt.Server == types::kHiddenUserServer) {
        sender = info.SenderAlt;
      }
      handleSenderKeyDistributionMessage(ctx, info.Chat, sender, skdm.axolotlsenderkeydistributionmessage());
    }
  }
  if (inner.has_protocolmessage()) return handleProtocolMessage(ctx, info, inner.protocolmessage());
  return true;
}

void Receiver::storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const Message& msg) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  // Stand-in: the schema keeps rootSecretDistributeMessage as opaque bytes,
  // so an own message's chat override from it is not read yet.
  const JID chat = info.Chat;
  const auto* bytes = reinterpret_cast<const uint8_t*>(secret.data());
  if (auto st =
          client_.Store->MsgSecrets->PutMessageSecret(ctx, chat, info.Sender, info.ID, ByteView(bytes, secret.size()));
      !st) {
    client_.Log->Errorf("Failed to store message secret key for %s: %v", info.ID, st.error());
    return;
  }
  client_.Log->Debugf("Stored message secret key for %s/%s/%s", chat, info.Sender, info.ID);
}

void Receiver::handleSenderKeyDistributionMessage(const Context& ctx, const JID& chat, const JID& sender,
                                                  const std::string& distribution) {
  auto store = e2e::SignalStore::New(*client_.Store, ctx);
  if (!store) {
    client_.Log->Errorf("Failed to process sender key distribution message from %s for %s: %v", sender, chat,
                        store.error());
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(distribution.data());
  auto st = e2e::ProcessSenderKeyDistribution(*store, chat.String(), sender.SignalAddress(),
                                              ByteView(bytes, distribution.size()));
  if (!st) {
    if (Is(st.error(), e2e::kErrBadSenderKeyDistribution)) {
      client_.Log->Errorf("Failed to parse sender key distribution message from %s for %s: %v", sender, chat,
                          st.error());
    } else {
      client_.Log->Errorf("Failed to process sender key distribution message from %s for %s: %v", sender, chat,
                          st.error());
    }
    return;
  }
  client_.Log->Debugf("Processed sender key distribution message from %s in %s", sender, chat);
}

}  // namespace kestrel::receive
