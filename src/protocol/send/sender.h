// Sending messages: destination and sender resolution, the send lock, the
// fan-out to every device, the stanza, and the wait for the server's answer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/events/message.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/timestamp.h"
#include "protocol/e2e/prekeys.h"
#include "protocol/send/fan_out.h"
#include "protocol/send/recent_messages.h"
#include "protocol/send/send_lock.h"
#include "protocol/send/send_types.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::social {
struct UsersModule;
}
namespace kestrel::groups {
class Groups;
}

namespace kestrel::send {

// What the stanza builder takes from SendMessage besides the message.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  binary::Nodes additionalNodes;
  types::JID peerRecipientPN;
  std::string addressingMode;
};

struct PreparedNode {
  binary::Node node;
  std::vector<types::JID> devices;  // encrypted for
};

// Test latches: each runs, when set, at its point of a send.
struct SendHooks {
  // Just before the send waits for the send lock.
  std::function<void(const std::string& id)> before_lock;
  // After the stanza went out, before the wait for the answer (send lock held).
  std::function<void(const std::string& id)> after_send;
  // Before the one resend after a reconnect, with what is left of the timeout
  // (zero: no limit).
  std::function<void(const std::string& id, Duration remaining)> before_resend;
};

class Sender {
 public:
  Sender(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys, std::shared_ptr<social::UsersModule> users,
         std::shared_ptr<groups::Groups> groups);

  // Off by default.
  std::atomic<bool> SendReportingTokens{false};
  SendHooks hooks;

  std::string GenerateMessageID();
  // At most one options record.
  Result<SendResponse> SendMessage(const Context& ctx, const types::JID& to, const WAWebProtobufsE2E::Message& message,
                                   const std::vector<SendOptions>& extra = {});
  Result<SendResponse> SendPeerMessage(const Context& ctx, const WAWebProtobufsE2E::Message& message);
  // A read receipt (default "read", at most one type) for ids of sender in chat, sent at timestamp (mark_read.cpp).
  Status MarkRead(const Context& ctx, const std::vector<types::MessageID>& ids, types::Timestamp timestamp,
                  const types::JID& chat, const types::JID& sender,
                  const std::vector<events::ReceiptType>& receiptTypes = {});

  const RecentMessages& recentMessages() const { return recent_; }
  // True while a send holds the lock (for tests that check it is free).
  bool SendLockHeld();
  // Returns once no send holds the lock (the one in flight finished, its resend included); the context's error
  // when it ended first.
  Status WaitSendsIdle(const Context& ctx);

  // Shared with retries and the benchmark.
  FanOutHost fanOutHost();
  struct Marshalled {
    Bytes plaintext;
    std::optional<Bytes> dsm;
  };
  Result<Marshalled> marshalMessage(const types::JID& to, const WAWebProtobufsE2E::Message& message);
  Result<PreparedNode> prepareMessageNode(const Context& ctx, const std::string& id,
                                          const WAWebProtobufsE2E::Message& message,
                                          const std::vector<types::JID>& participants, const types::JID& to,
                                          ByteView plaintext, std::optional<ByteView> dsm, MessageDebugTimings& timings,
                                          const nodeExtraParams& extra);
  binary::Nodes getMessageContent(binary::Node base, const WAWebProtobufsE2E::Message& message,
                                  const binary::AttrMap& attrs, bool include_identity, const nodeExtraParams& extra);
  Result<binary::Node> makeDeviceIdentityNode();

 private:
  struct Sent {
    Bytes data;  // the encoded stanza, for a resend
    std::string phash;
  };
  Result<Sent> sendDM(const Context& ctx, const types::JID& to, const types::JID& own, const std::string& id,
                      const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                      const nodeExtraParams& extra);
  Result<Sent> sendGroup(const Context& ctx, const types::JID& to, const std::vector<types::JID>& participants,
                         const types::JID& own, const std::string& id, const WAWebProtobufsE2E::Message& message,
                         MessageDebugTimings& timings, const nodeExtraParams& extra);
  Result<Sent> sendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                              const WAWebProtobufsE2E::Message& message, const std::string& media_id,
                              MessageDebugTimings& timings);
  Result<Sent> sendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                               const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  Result<binary::Node> preparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  Result<std::vector<types::JID>> getBroadcastListParticipants(const Context& ctx, const types::JID& to);
  Result<std::vector<types::JID>> getStatusBroadcastRecipients(const Context& ctx);
  Result<binary::Node> sendStanza(const Context& ctx, const binary::Node& node, Bytes& data);
  Result<std::optional<binary::Node>> reportingNode(ByteView plaintext, const WAWebProtobufsE2E::Message& message,
                                                    const std::string& id, const types::JID& to, const types::JID& own);
  void handlePhashMismatch(const Context& ctx, const types::JID& to, const std::string& sent, const std::string& got);

  core::Client& client_;
  core::ModuleAccess access_;
  std::shared_ptr<e2e::PreKeys> prekeys_;
  std::shared_ptr<social::UsersModule> users_;
  std::shared_ptr<groups::Groups> groups_;
  RecentMessages recent_;

  SendLock messageSendLock;

  // Groups whose cached members the server disagreed with: the next send
  // asks the server again.
  std::mutex stale_mu_;
  std::set<types::JID> stale_groups_;  // under stale_mu_
};

// Installs the sender; users and groups may be null (no one-to-one resp.
// group sends then).
std::shared_ptr<Sender> InstallSend(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys,
                                    std::shared_ptr<social::UsersModule> users, std::shared_ptr<groups::Groups> groups);

}  // namespace kestrel::send
