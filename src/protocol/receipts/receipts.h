// Incoming "receipt" stanzas: the Receipt events (single and grouped), and
// the answers to retry receipts, re-encrypting a sent message for the one
// device that could not decrypt it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/client.h"
#include "protocol/core/message_source.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/events/message.h"
#include "protocol/receipts/retry_state.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::send {
class Sender;
}
namespace kestrel::e2e {
class PreKeys;
}
namespace kestrel::groups {
class Groups;
}

namespace kestrel::receipts {

// Retry requests beyond this many per sender and message are dropped.
inline constexpr int kMaxIncomingRetryRequests = 9;
// Incoming retry counters kept for this many (sender, message) pairs.
inline constexpr size_t kMaxTrackedIncomingRetries = 4096;
// Old outgoing events leave the retry store at most this often.
inline constexpr std::chrono::hours kRetryStoreClearInterval{12};

using MessagePtr = std::shared_ptr<const WAWebProtobufsE2E::Message>;
// (sender, chat, ID): a message to resend, or null.
using GetMessageForRetryFn =
    std::function<MessagePtr(const types::JID& sender, const types::JID& chat, const std::string& id)>;
// (receipt, ID, retry count, message): false cancels the resend.
using PreRetryCallbackFn = std::function<bool(const events::Receipt& receipt, const std::string& id, int retry_count,
                                              const WAWebProtobufsE2E::Message& message)>;

struct ParsedReceipt {
  events::Receipt receipt;
  // The `participants` children of a grouped receipt; empty otherwise.
  binary::Nodes participants;
  bool grouped = false;
};

// The source with the participant optional, `t`, `type`, `recipient`, and
// the IDs (`id`, then the `item`s of a lone `list` child).
Result<ParsedReceipt> parseReceipt(const core::OwnAddresses& own, const binary::Node& node);

struct MessageForRetry {
  MessagePtr message;  // null: not found
  // The devices the cached copy was encrypted for; empty when unknown (a
  // message from the callback or the retry store).
  std::vector<types::JID> devices;
};

class Receipts : public std::enable_shared_from_this<Receipts> {
 public:
  Receipts(core::Client& client, std::shared_ptr<send::Sender> sender, std::shared_ptr<e2e::PreKeys> prekeys,
           std::shared_ptr<groups::Groups> groups);

  // Off by default: sent messages are also kept in the outgoing-event store.
  std::atomic<bool> UseRetryMessageStore{false};
  void SetGetMessageForRetry(GetMessageForRetryFn fn);
  void SetPreRetryCallback(PreRetryCallbackFn fn);

  // The node handler of "receipt".
  void handleReceipt(const Context& ctx, const binary::Node& node);
  // True when an event handler failed for any `user`.
  bool handleGroupedReceipt(const Context& ctx, const events::Receipt& receipt, const binary::Node& participants);
  void tryHandleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  Status handleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  Result<MessageForRetry> getMessageForRetry(const Context& ctx, const events::Receipt& receipt, const std::string& id);
  // The reason to fetch new prekeys for the device, or nothing.
  std::optional<std::string> shouldRecreateSession(const Context& ctx, int64_t retry_count, const types::JID& device);

  // Retry requests counted so far for (sender, ID).
  int IncomingRetryRequests(const types::JID& sender, const std::string& id) const;

  // Keeps a sent message in the outgoing-event store (with UseRetryMessageStore).
  void persistSentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                          const WAWebProtobufsE2E::Message& message);

 private:
  core::OwnAddresses ownAddresses() const;
  Result<types::JID> alternateJID(const Context& ctx, const types::JID& jid);
  // Only a device the message went to (in a group: a current member's) gets it again.
  bool isRecipient(const Context& ctx, const events::Receipt& receipt, const MessageForRetry& found);
  Result<MessagePtr> messageFromStore(const Context& ctx, const types::JID& chat, const types::JID& alt,
                                      const std::string& id);

  core::Client& client_;
  core::ModuleAccess access_;
  std::shared_ptr<send::Sender> sender_;
  std::shared_ptr<e2e::PreKeys> prekeys_;
  std::shared_ptr<groups::Groups> groups_;

  mutable std::mutex callbacks_mu_;
  GetMessageForRetryFn get_message_for_retry_;  // under callbacks_mu_
  PreRetryCallbackFn pre_retry_callback_;       // under callbacks_mu_

  receive::BoundedCounter incomingRetryRequestCounter{kMaxTrackedIncomingRetries};
  SessionRecreateHistory sessionRecreateHistory;

  std::mutex store_clear_mu_;
  Clock::time_point lastRetryStoreClear{};  // under store_clear_mu_
};

// Creates the module, makes it the handler of "receipt", and lets the sender
// keep sent messages in the retry store. groups may be null (group retries
// are then refused).
std::shared_ptr<Receipts> InstallReceipts(core::Client& client, std::shared_ptr<send::Sender> sender,
                                          std::shared_ptr<e2e::PreKeys> prekeys,
                                          std::shared_ptr<groups::Groups> groups);

}  // namespace kestrel::receipts
