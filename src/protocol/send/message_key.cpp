/*
 * Builds message keys from the own account, the chat and the sender, and wraps such a key in a
 * peer request to resend a placeholder message.
 */
#include "protocol/send/message_key.h"

namespace kestrel::send {

WACommon::MessageKey BuildMessageKey(const store::Device& own, const types::JID& chat, const types::JID& sender,
                                     const std::string& id) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(id);
  key.set_fromme(true);
  if (!sender.IsZero()) {
    // With no own ID the user is empty, so only the LID can then mark a named sender as own.
    const auto own_id = own.GetID();
    const std::string own_user = own_id ? own_id->User : "";
    if (sender.User != own_user && sender.User != own.GetLID().User) {
      key.set_fromme(false);
      // On these servers the chat itself names the other side; elsewhere the participant is
      // needed, and is set without its device part.
      if (chat.Server != types::kDefaultUserServer && chat.Server != types::kHiddenUserServer &&
          chat.Server != types::kMessengerServer) {
        key.set_participant(sender.ToNonAD().String());
      }
    }
  }
  return key;
}

// The key follows the same rules, so a zero sender asks for a message marked as from me.
WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const store::Device& own, const types::JID& chat,
                                                          const types::JID& sender, const std::string& id) {
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(own, chat, sender, id);
  return msg;
}

}  // namespace kestrel::send
