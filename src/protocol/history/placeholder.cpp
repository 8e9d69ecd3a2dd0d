// The phone's answer to placeholder resend requests: the messages this
// device could not decrypt, resent as web message records.
#include "protocol/history/history_sync.h"
#include "protocol/history/web_message.h"

namespace kestrel::history {

bool HistorySyncModule::handlePlaceholderResendResponse(const Context& ctx, const std::string& stanza_id,
                                                        const std::vector<PeerDataResult>& results) {
  (void)ctx;
  log_->Infof("Handling response to placeholder resend request %s with %d items", stanza_id, results.size());
  OwnJIDs own;
  if (client_.Store) {
    own.ID = client_.Store->GetID();
    own.LID = client_.Store->GetLID();
  }
  bool ok = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const size_t item = i + 1;
    if (!results[i].has_placeholdermessageresendresponse()) {
      log_->Warnf("Missing response in item #%d of response to %s", item, stanza_id);
      continue;
    }
    WAWebProtobufsHistorySync::WebMessageInfo web;
    if (!web.ParseFromString(results[i].placeholdermessageresendresponse().webmessageinfobytes())) {
      log_->Warnf("Failed to unmarshal protobuf web message in item #%d of response to %s: %v", item, stanza_id,
                  "invalid web message record");
      continue;
    }
    auto evt = ParseWebMessage(own, types::JID{}, web);
    if (!evt) {
      log_->Warnf("Failed to parse web message info in item #%d of response to %s: %v", item, stanza_id, evt.error());
      continue;
    }
    evt->UnavailableRequestID = stanza_id;
    if (client_.dispatchEvent(*evt)) ok = false;
  }
  return ok;
}

}  // namespace kestrel::history
