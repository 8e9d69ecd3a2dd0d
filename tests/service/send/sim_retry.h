// Retries on the service's side, both ways. Its devices that cannot decrypt
// what the client sent ask for it again with retry receipts (without keys
// first, with keys from the second on, and no more than a device would
// send) and decrypt the answer. Its contacts answer the client's retry
// receipts for what they sent, re-encrypting with a new session when the
// client sent its keys.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/send/send_service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

// A device sends no more retry receipts for one message than this.
inline constexpr int kSimMaxRetryAsks = 4;

struct RetryAsk {
  types::JID device;  // the asking device, as the service knows it
  std::string id;
  int count = 1;
  bool with_keys = false;
  types::JID group;      // set for a group message
  int64_t t = 0;         // the message's time; 0: now
  types::JID recipient;  // from an own other device: the chat of the message
};

// One answer of the client to a retry receipt, as the device saw it.
struct RetryAnswer {
  binary::Node stanza;
  types::JID device;
  std::string enc_type;
  std::string count;
  std::optional<WAWebProtobufsE2E::Message> message;  // decrypted and unpadded; empty when it failed
  std::string error;
};

class SimRetry {
 public:
  // client_lid: the client's device under its LID, whose Signal address its
  // payloads come from; companion: the same device as the writer addresses it.
  SimRetry(NodeRouter& router, SendService& send, types::JID client_lid, types::JID companion);
  ~SimRetry();
  SimRetry(const SimRetry&) = delete;
  SimRetry& operator=(const SimRetry&) = delete;

  // From now on a device that cannot decrypt a stanza or an answer asks
  // again by itself, as far as kSimMaxRetryAsks.
  void AskOnFailure();

  // The retry receipt the device sends.
  Result<binary::Node> Receipt(const RetryAsk& ask);
  Status Ask(const RetryAsk& ask);

  std::vector<RetryAsk> Asked(const std::string& id) const;
  std::vector<RetryAnswer> Answers(const std::string& id) const;

  // A contact's message, kept to answer the client's retry receipts for it;
  // the first `corrupt` copies sent again carry a damaged ciphertext.
  void Remember(std::shared_ptr<SimContact> from, const binary::Node& stanza, const WAWebProtobufsE2E::Message& message,
                int corrupt = 0);
  // The copies sent again for the id, and the retry receipts refused.
  std::vector<binary::Node> Resent(const std::string& id) const;

 private:
  struct Kept {
    std::shared_ptr<SimContact> from;
    binary::Node stanza;
    WAWebProtobufsE2E::Message message;
    int corrupt = 0;
  };

  std::optional<binary::Node> OnAnswer(const binary::Node& stanza);
  std::optional<binary::Node> OnClientRetry(const binary::Node& receipt);
  void OnUndecryptable(const SimSendDevice& device, const types::JID& to, const binary::Node& stanza);
  // Asks once more unless the device reached its limit (caller holds no lock).
  void AskAgain(const types::JID& device, const std::string& id, const types::JID& group, int64_t t);
  void Post(std::function<void()> fn);

  NodeRouter& router_;
  // What the router's answer reaches; cleared on destruction, when the router may already be gone.
  std::shared_ptr<std::atomic<SimRetry*>> answer_target_ = std::make_shared<std::atomic<SimRetry*>>(this);
  SendService& send_;
  types::JID client_lid_;
  types::JID companion_;

  mutable std::mutex mu_;
  bool ask_on_failure_ = false;
  std::map<std::string, std::vector<RetryAsk>> asked_;
  std::map<std::string, std::vector<RetryAnswer>> answers_;
  std::map<std::string, int> keys_offered_;  // by device text: one-time prekeys handed out in keys
  std::map<std::string, Kept> kept_;
  std::map<std::string, std::vector<binary::Node>> resent_;
  TaskGroup tasks_;  // last: stopped before the rest goes
};

}  // namespace kestrel::sim
