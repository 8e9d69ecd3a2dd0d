/*
 * Plays the phone's side of history sync. A history blob is serialized, deflated and then either
 * sealed and stored on the media host or put inline in the notification, which Announce wraps in a
 * protocol message. Apart from that, messages given to Keep can be asked for later with a
 * placeholder resend request, which AnswerUnavailableRequest checks and answers. The kept messages
 * are guarded by a mutex. The functions at the end build blobs and conversations to send.
 */
#include "tests/service/phone/sim_history.h"

#include <openssl/rand.h>
#include <zlib.h>

#include "tests/service/media/media_codec.h"

namespace kestrel::sim {

namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Returns zlib data, or an empty result when compression fails.
Bytes DeflateHistory(const std::string& serialized) {
  // The worst-case size, so the output fits even when the data does not shrink. compress2 then
  // overwrites size with the real length, and the buffer is cut to it.
  uLongf size = compressBound(static_cast<uLong>(serialized.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(serialized.data()),
                static_cast<uLong>(serialized.size()), Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

Result<WAWebProtobufsE2E::HistorySyncNotification> SimHistory::Upload(
    const WAWebProtobufsHistorySync::HistorySync& blob, HistoryFault fault) {
  Bytes compressed = DeflateHistory(blob.SerializeAsString());
  // Both faults are applied before sealing and hashing, so the hashes and the length match the
  // damaged data. The client can download and decrypt it and fails only when it inflates it.
  if (fault == HistoryFault::kTruncated) compressed.resize(compressed.size() / 2);
  if (fault == HistoryFault::kGarbled) {
    compressed.assign(200, 0);
    RAND_bytes(compressed.data(), static_cast<int>(compressed.size()));
    // A zlib stream names its method, 8 for deflate, in the low four bits of the first byte.
    // Random bytes could hit that by chance; a zero cannot.
    compressed[0] = 0x00;  // never a zlib header
  }
  Bytes media_key(32);
  RAND_bytes(media_key.data(), 32);
  // The client must derive its keys with this same text, or it cannot open the blob.
  auto sealed = SealMedia(compressed, media_key, "WhatsApp History Keys");
  if (!sealed) return Fail(sealed.error());
  WAWebProtobufsE2E::HistorySyncNotification n;
  // The hash and the length describe the deflated data, not the serialized blob; the second hash
  // covers the sealed bytes as stored.
  n.set_filesha256(Str(BlobSha256(compressed)));
  n.set_filelength(compressed.size());
  n.set_mediakey(Str(media_key));
  n.set_fileencsha256(Str(BlobSha256(*sealed)));
  n.set_directpath(media_.StoreRaw(*sealed));
  n.set_synctype(blob.synctype());
  n.set_chunkorder(blob.chunkorder());
  n.set_progress(blob.progress());
  n.set_enchandle("sim-history-handle");
  return n;
}

// Carries the deflated blob in the notification itself, so there is no media key, path or hash to
// set.
WAWebProtobufsE2E::HistorySyncNotification SimHistory::Inline(const WAWebProtobufsHistorySync::HistorySync& blob) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(Str(DeflateHistory(blob.SerializeAsString())));
  n.set_synctype(blob.synctype());
  n.set_chunkorder(blob.chunkorder());
  n.set_progress(blob.progress());
  return n;
}

WAWebProtobufsE2E::Message SimHistory::Announce(const WAWebProtobufsE2E::HistorySyncNotification& notification) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm->mutable_historysyncnotification() = notification;
  return m;
}

// Messages are kept by id alone, and a second one with the same id replaces the first.
void SimHistory::Keep(const WAWebProtobufsHistorySync::WebMessageInfo& message) {
  std::lock_guard<std::mutex> g(mu_);
  kept_[message.key().id()] = message;
}

// Checks the request from the outside in, and the first thing wrong becomes the error. The answer
// carries stanza_id so that the client can match it to its request.
Result<WAWebProtobufsE2E::Message> SimHistory::AnswerUnavailableRequest(const WAWebProtobufsE2E::Message& request,
                                                                        const std::string& stanza_id) {
  if (!request.has_protocolmessage()) return Fail(Error::New("request: no protocolMessage (12)"));
  const auto& pm = request.protocolmessage();
  if (pm.type() != WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE) {
    return Fail(Error::New("request: protocolMessage.type (2) is not PEER_DATA_OPERATION_REQUEST_MESSAGE"));
  }
  if (!pm.has_peerdataoperationrequestmessage()) return Fail(Error::New("request: no peerDataOperationRequestMessage"));
  const auto& req = pm.peerdataoperationrequestmessage();
  if (req.peerdataoperationrequesttype() != WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND) {
    return Fail(Error::New("request: peerDataOperationRequestType (1) is not PLACEHOLDER_MESSAGE_RESEND"));
  }
  // One request is answered with one result, so none or several keys are refused.
  if (req.placeholdermessageresendrequest_size() != 1) {
    return Fail(Error::New("request: placeholderMessageResendRequest (5) must hold exactly one key"));
  }
  const auto& key = req.placeholdermessageresendrequest(0).messagekey();
  if (key.remotejid().empty() || key.id().empty()) return Fail(Error::New("request: messageKey without chat or id"));
  WAWebProtobufsE2E::Message answer;
  auto* out = answer.mutable_protocolmessage();
  out->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = out->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid(stanza_id);
  std::lock_guard<std::mutex> g(mu_);
  // The key must name a chat, but the lookup goes by id only. An id never given to Keep is an
  // error, not an empty answer.
  auto it = kept_.find(key.id());
  if (it == kept_.end()) return Fail(Error::New("request: the phone knows no message " + key.id()));
  // The whole stored record goes back as serialized bytes, not just its message content.
  resp->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
      it->second.SerializeAsString());
  return answer;
}

WAWebProtobufsHistorySync::HistorySync PushNameBlob(const std::vector<std::pair<std::string, std::string>>& names) {
  WAWebProtobufsHistorySync::HistorySync blob;
  blob.set_synctype(kHistorySyncTypePushName);
  for (const auto& [id, name] : names) {
    auto* p = blob.add_pushnames();
    p->set_id(id);
    p->set_pushname(name);
  }
  return blob;
}

// Builds a conversation with one message from the other side. The secret goes on the record around
// the message, not into the message's own content.
WAWebProtobufsHistorySync::Conversation ConversationWithSecret(const std::string& chat, const std::string& id,
                                                               const WAWebProtobufsE2E::Message& message,
                                                               const std::string& secret, uint64_t timestamp) {
  WAWebProtobufsHistorySync::Conversation conv;
  conv.set_id(chat);
  auto* web = conv.add_messages()->mutable_message();
  web->mutable_key()->set_remotejid(chat);
  web->mutable_key()->set_fromme(false);
  web->mutable_key()->set_id(id);
  *web->mutable_message() = message;
  web->set_messagetimestamp(timestamp);
  web->set_messagesecret(secret);
  return conv;
}

}  // namespace kestrel::sim
