// The own phone's history sync, service side: history blobs built and
// compressed here, sealed and put on the simulated media host (or sent
// inline), the protocol messages that announce them, and the phone's answer
// to a companion's request for a message it could not decrypt.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/media/media_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace kestrel::sim {

enum class HistoryFault {
  kNone,
  kTruncated,  // the compressed stream cut in half (sealed intact, so the download succeeds)
  kGarbled,    // bytes that are no compressed stream at all
};

inline constexpr int kHistorySyncTypePushName = 4;
inline constexpr int kHistorySyncTypeRecent = 3;

// zlib compression, written against zlib directly.
Bytes DeflateHistory(const std::string& serialized);

class SimHistory {
 public:
  explicit SimHistory(MediaServer& media) : media_(media) {}

  // The blob compressed, sealed with a fresh media key and stored; the
  // notification names it as the media layer expects.
  Result<WAWebProtobufsE2E::HistorySyncNotification> Upload(const WAWebProtobufsHistorySync::HistorySync& blob,
                                                            HistoryFault fault = HistoryFault::kNone);
  // The blob compressed and carried in the notification itself.
  static WAWebProtobufsE2E::HistorySyncNotification Inline(const WAWebProtobufsHistorySync::HistorySync& blob);
  // The protocol message the phone sends for a notification.
  static WAWebProtobufsE2E::Message Announce(const WAWebProtobufsE2E::HistorySyncNotification& notification);

  // Remembers a message the phone can resend when a companion asks for it.
  void Keep(const WAWebProtobufsHistorySync::WebMessageInfo& message);
  // The phone's answer to an unavailable-message request: a placeholder
  // resend response with every message it knows of. The request is checked
  // field by field; a wrong one gives an error naming what is off.
  Result<WAWebProtobufsE2E::Message> AnswerUnavailableRequest(const WAWebProtobufsE2E::Message& request,
                                                              const std::string& stanza_id);

 private:
  MediaServer& media_;
  std::mutex mu_;
  std::map<std::string, WAWebProtobufsHistorySync::WebMessageInfo> kept_;  // under mu_, by message id
};

// Blobs of the kinds the phone sends after linking.
WAWebProtobufsHistorySync::HistorySync PushNameBlob(const std::vector<std::pair<std::string, std::string>>& names);
// A conversation with one message of the contact, carrying a message secret.
WAWebProtobufsHistorySync::Conversation ConversationWithSecret(const std::string& chat, const std::string& id,
                                                               const WAWebProtobufsE2E::Message& message,
                                                               const std::string& secret, uint64_t timestamp);

}  // namespace kestrel::sim
