// Incoming "message", "status" and "appdata" stanzas: metadata, decryption of
// every encrypted payload, the side effects a message carries, the Message
// and UndecryptableMessage events, and what the server is told afterwards
// (delivery receipt, acknowledgement with a code, retry receipt, or nothing
// so that the stanza comes again).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/client.h"
#include "protocol/core/message_source.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/message_info.h"
#include "protocol/e2e/msg_secret.h"
#include "protocol/e2e/prekeys.h"
#include "protocol/receive/retry_budget.h"
#include "store/store.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::social {
struct UsersModule;
}

namespace kestrel::receive {

// Error attribute of the acknowledgement, by outcome.
inline constexpr int kAckUnparsable = 487;
inline constexpr int kAckNoEncryptedPayload = 488;
inline constexpr int kAckUndecodable = 491;
inline constexpr int kAckUndecryptableBot = 495;

// More retry receipts than this for one message ID are not sent.
inline constexpr int kMaxRetryReceipts = 4;
// Retry counters kept for this many message ids at most, the oldest going
// first: every undecryptable stanza adds one, so a sender cannot grow them.
inline constexpr size_t kMaxTrackedRetries = 4096;
// Fresh prekeys that retry receipts to one sender may use up per hour, and
// the senders tracked for it: a flood of undecryptable stanzas from one
// sender cannot drain the own prekeys.
inline constexpr size_t kMaxRetryPreKeysPerSender = 16;
inline constexpr size_t kMaxTrackedRetrySenders = 1024;
inline constexpr std::chrono::hours kRetryPreKeyWindow{1};
// Messages handed on to be shown whose confirmation is still outstanding; past it the oldest is forgotten without a
// receipt, so the server delivers it again.
inline constexpr size_t kMaxAwaitingShown = 4096;
// How often old buffered ciphertext hashes are cleaned up.
inline constexpr std::chrono::hours kBufferClearInterval{12};

extern const Error kErrEventAlreadyProcessed;  // "event was already processed"
extern const Error kErrEventBufferDatabase;    // "event buffer database error"

// Called, off the node handler task, with a sender's new push name.
using PushNameUpdater = std::function<void(const Context& ctx, const types::JID& user, const types::JID& alt,
                                           const types::MessageInfo& info, const std::string& name)>;

using PeerDataResults =
    std::vector<WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult>;

// Where the protocol messages of the own phone go. Each is filled at login by
// the module that owns the work, before the client connects; an empty one
// means that part is not handled (logged once per message).
struct ProtocolMessageHooks {
  // Queues a history-sync notification for download.
  std::function<void(const Context& ctx, const types::MessageInfo& info,
                     const WAWebProtobufsE2E::HistorySyncNotification& notification)>
      history_sync;
  // Stores the phone-number/LID mappings of a LID migration payload.
  std::function<void(const Context& ctx, const std::string& encoded_payload)> lid_migration;
  // The phone's answer to placeholder resend requests; false when a handler failed.
  std::function<bool(const Context& ctx, const std::string& stanza_id, const PeerDataResults& results)>
      placeholder_resend;
  // The phone's answer to an app-state recovery request; false when a handler failed.
  std::function<bool(const Context& ctx, const std::string& stanza_id, const PeerDataResults& results)>
      app_state_recovery;
  // App-state keys shared by the phone. Runs on a task of its own.
  std::function<void(const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share)> app_state_key_share;
};

struct ReceiveHooks {
  std::shared_ptr<e2e::PreKeys> prekeys;         // identity clearing and the move of Signal state
  std::shared_ptr<e2e::MessageSecrets> secrets;  // bot replies
  PushNameUpdater push_names;
  core::VerifiedNameParser verified_names;
};

class Receiver {
 public:
  Receiver(core::Client& client, ReceiveHooks hooks);

  // Off by default: decrypted plaintexts are kept by ciphertext hash until handled.
  std::atomic<bool> EnableDecryptedEventBuffer{false};

  // The node handler of "message", "status" and "appdata".
  void handleEncryptedMessage(const Context& ctx, const binary::Node& node);
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node);

  // The application has shown the message with this id (or dropped it on purpose): its buffered plaintexts are
  // cleared and its delivery receipt sent, on the background worker. Never waits; false for an id not waiting.
  bool Shown(const std::string& id);
  // Messages waiting for that confirmation.
  size_t AwaitingShown() const;

  // Retry receipts sent so far for a message ID.
  int RetryReceiptsSent(const std::string& id) const;

  // Set at login, before the client connects.
  void SetProtocolMessageHooks(ProtocolMessageHooks hooks) { protocol_hooks_ = std::move(hooks); }

  // A receipt of the given type for a protocol message, to the own account. Nothing for an empty id.
  Status SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const std::string& type);

 private:
  friend class ReceiverTestPeer;  // fuzzing hands decrypted messages straight to the handling

  struct Decrypted {
    Bytes plaintext;
    std::optional<store::Hash32> hash;
    // Set instead of the plaintext when it is over kMaxPlaintextSize: it did
    // decrypt, but is not decoded.
    size_t too_large = 0;
  };

 public:
  // One stanza from its dispatch until it counts as handled (shown.h).
  struct PendingStanza {
    Receiver* receiver = nullptr;
    binary::Node node;
    types::MessageInfo info;
    std::vector<store::Hash32> hashes;                // plaintexts to clear once shown
    std::vector<std::function<void()>> after_receipt;  // run after the delivery receipt
    bool held = false;                                // dispatching thread only
    bool dispatching = true;                          // under awaiting_mu_
    bool shown = false;                               // under awaiting_mu_
  };
  void holdUntilShown(const std::shared_ptr<PendingStanza>& pending);
  // The stanza of a held message is done: a confirmation that came meanwhile finishes it now.
  void endHeldDispatch(const std::shared_ptr<PendingStanza>& pending);

 private:
  // Clears what the stanza kept and sends its receipt, then what waited for it, on the background worker; waits for
  // room in its queue only when may_wait.
  void finishShown(std::shared_ptr<PendingStanza> pending, bool may_wait);
  // A held stanza whose handler failed: forgotten, so that it comes again.
  void dropHold(const std::string& id);
  // Unpads the plaintext with the payload's version, or sets it aside when it is too large.
  static Status unpadOrSetAside(Decrypted& decrypted, const binary::Node& enc);
  using DecryptFn = std::function<Result<Bytes>(const Context&)>;

  void decryptMessages(const Context& ctx, types::MessageInfo& info, const binary::Node& node);
  void decryptMessagesUnguarded(const Context& ctx, types::MessageInfo& info, const binary::Node& node);
  types::JID chooseEncryptionJID(const Context& ctx, types::MessageInfo& info);
  // alt_from: the sender's other address (phone number or LID) the payload may have been buffered under before.
  Result<Decrypted> decryptDM(const Context& ctx, const binary::Node& enc, const types::JID& from, bool is_prekey,
                              types::Timestamp server_time, const types::JID& alt_from = {});
  Result<Decrypted> decryptGroupMsg(const Context& ctx, const binary::Node& enc, const types::JID& from,
                                    const types::JID& chat, types::Timestamp server_time,
                                    const types::JID& alt_from = {});
  // A bot's reply, sealed with the secret of the message it answers.
  Result<Decrypted> decryptBotMsg(const Context& ctx, const binary::Node& enc, const types::MessageInfo& info);
  // alt_labels: the labels the same ciphertext was buffered under when its sender was known by its other address.
  Result<Decrypted> bufferedDecrypt(const Context& ctx, ByteView ciphertext, std::initializer_list<std::string> labels,
                                    types::Timestamp server_time, const DecryptFn& decrypt,
                                    const std::vector<std::string>& alt_labels = {});
  void clearBufferedPlaintext(const Context& ctx, const store::Hash32& hash, const std::string& id);

  // Each returns true when an event handler failed.
  bool handlePlaintextMessage(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  bool handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> msg, int retry_count);
  bool handleUndecryptable(const Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                           const binary::Node& enc, const std::string& enc_type, const Error& err,
                           bool direct_payload_seen);

  // The side effects run before the event; false when one that must succeed failed.
  bool processProtocolParts(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  bool handleProtocolMessage(const Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::ProtocolMessage& msg);
  // The receipt on a task of its own; a failure is logged.
  void sendProtocolMessageReceiptLater(const std::string& id, const std::string& type);
  void handleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                          const std::string& distribution);

  void sendAck(const Context& ctx, const binary::Node& node, int code) { access_.SendAck(ctx, node, code); }
  // Inline with SynchronousAck, else on the client's background worker.
  void backgroundIfAsyncAck(const Context& ctx, std::function<void(const Context&)> step);
  void sendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  void sendRetryReceipt(const Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force_include_identity);
  Result<binary::Node> retryKeys(const Context& ctx);

  core::Client& client_;
  core::ModuleAccess access_;
  ReceiveHooks hooks_;
  ProtocolMessageHooks protocol_hooks_;

  mutable std::mutex retries_mu_;
  std::map<std::string, int> message_retries_;  // under retries_mu_
  std::deque<std::string> retry_order_;         // under retries_mu_, oldest first
  WindowBudget retry_prekeys_{kMaxTrackedRetrySenders, kMaxRetryPreKeysPerSender, kRetryPreKeyWindow};

  mutable std::mutex awaiting_mu_;
  std::map<std::string, std::shared_ptr<PendingStanza>> awaiting_;  // by message id, under awaiting_mu_
  std::deque<std::string> awaiting_order_;                           // under awaiting_mu_, oldest first

  std::mutex buffer_clear_mu_;
  Clock::time_point last_buffer_clear_{};  // under buffer_clear_mu_
};

// Marks the stanza this thread dispatches, for HoldUntilShown and AfterDeliveryReceipt (shown.h).
class CurrentStanza {
 public:
  explicit CurrentStanza(std::shared_ptr<Receiver::PendingStanza>& pending);
  ~CurrentStanza();
  CurrentStanza(const CurrentStanza&) = delete;
  CurrentStanza& operator=(const CurrentStanza&) = delete;

 private:
  std::shared_ptr<Receiver::PendingStanza>* previous_;
};

// Creates the receiver and installs it as the handler of "message", "status"
// and "appdata". The client's handlers keep it alive. users may be null.
std::shared_ptr<Receiver> InstallReceive(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys,
                                         std::shared_ptr<social::UsersModule> users);

}  // namespace kestrel::receive
