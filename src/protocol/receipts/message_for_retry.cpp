// Where the message a retry receipt asks for comes from (the recent-message
// ring, the application's callback or the retry store), and whether the
// asking device may have it.
#include <algorithm>

#include "base/format.h"
#include "protocol/groups/groups.h"
#include "protocol/receipts/receipts.h"
#include "protocol/send/sender.h"
#include "store/database.h"

namespace kestrel::receipts {

namespace {

bool SameDevice(const types::JID& a, const types::JID& b) {
  return a.User == b.User && a.Device == b.Device && a.Server == b.Server;
}

constexpr std::string_view kFormatMessage = "wa";

}  // namespace

Result<types::JID> Receipts::alternateJID(const Context& ctx, const types::JID& jid) {
  Result<types::JID> alt = types::JID{};
  if (jid.Server == types::kHiddenUserServer) {
    alt = client_.Store->LIDs->GetPNForLID(ctx, jid.ToNonAD());
  } else if (jid.Server == types::kDefaultUserServer) {
    alt = client_.Store->LIDs->GetLIDForPN(ctx, jid.ToNonAD());
  }
  if (!alt) return Fail(alt.error());
  if (alt->IsEmpty()) return *alt;
  types::JID out = *alt;
  out.Device = jid.Device;
  return out;
}

Result<MessageForRetry> Receipts::getMessageForRetry(const Context& ctx, const events::Receipt& receipt,
                                                     const std::string& id) {
  const auto& ring = sender_->recentMessages();
  MessageForRetry out;
  if (auto entry = ring.getRecentEntry(receipt.Chat, id)) {
    client_.Log->Debugf("Found message in local cache to accept retry receipt for %s/%s from %s", receipt.Chat, id,
                        receipt.Sender);
    out.message = entry->message;
    out.devices = std::move(entry->devices);
    return out;
  }
  auto alt = alternateJID(ctx, receipt.Chat);
  if (!alt) return Fail(Errorf("failed to get alternate JID for %s: %w", receipt.Chat, alt.error()));
  if (!alt->IsEmpty()) {
    if (auto entry = ring.getRecentEntry(*alt, id)) {
      client_.Log->Debugf(
          "Found message in local cache with alternate chat JID %s to accept retry receipt for %s/%s "
          "from %s",
          *alt, receipt.Chat, id, receipt.Sender);
      out.message = entry->message;
      out.devices = std::move(entry->devices);
      return out;
    }
  }
  if (!UseRetryMessageStore) {
    GetMessageForRetryFn fn;
    {
      std::lock_guard<std::mutex> g(callbacks_mu_);
      fn = get_message_for_retry_;
    }
    if (fn) out.message = fn(receipt.Sender, receipt.Chat, id);
    if (out.message) {
      client_.Log->Debugf("Found message in GetMessageForRetry to accept retry receipt for %s/%s from %s", receipt.Chat,
                          id, receipt.Sender);
    }
    return out;
  }
  auto stored = messageFromStore(ctx, receipt.Chat, *alt, id);
  if (!stored) return Fail(stored.error());
  out.message = std::move(*stored);
  return out;
}

Result<MessagePtr> Receipts::messageFromStore(const Context& ctx, const types::JID& chat, const types::JID& alt,
                                              const std::string& id) {
  auto event = client_.Store->EventBuffer->GetOutgoingEvent(ctx, chat, alt, id);
  if (!event) {
    if (Is(event.error(), store::kErrNoRows)) return MessagePtr{};
    return Fail(Errorf("failed to get message from retry store: %w", event.error()));
  }
  const auto& [format, payload] = *event;
  // Stand-in: the Messenger application record ("fb") has no schema here; only messages are kept.
  if (format != kFormatMessage) return Fail(Errorf("unknown format in retry store: %s", format));
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Fail(Errorf("failed to unmarshal payload in retry store: %w", Error::New("invalid message record")));
  }
  return MessagePtr(std::move(msg));
}

void Receipts::persistSentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                  const WAWebProtobufsE2E::Message& message) {
  if (!UseRetryMessageStore) return;
  std::string raw;
  if (!message.SerializeToString(&raw)) {
    client_.Log->Warnf("%v", Errorf("failed to marshal message for retry store: %w", Error::New("encoding")));
    return;
  }
  if (auto st = client_.Store->EventBuffer->AddOutgoingEvent(ctx, to, id, std::string(kFormatMessage), AsBytes(raw));
      !st) {
    client_.Log->Warnf("%v", Errorf("failed to add message to retry store: %w", st.error()));
    return;
  }
  {
    std::lock_guard<std::mutex> g(store_clear_mu_);
    const auto now = access_.Clock()->Now();
    if (lastRetryStoreClear != Clock::time_point{} && now - lastRetryStoreClear < kRetryStoreClearInterval) return;
    lastRetryStoreClear = now;
  }
  if (auto st = client_.Store->EventBuffer->DeleteOldOutgoingEvents(ctx); !st) {
    client_.Log->Warnf("%v", Errorf("failed to clear old messages from retry store: %w", st.error()));
  }
}

bool Receipts::isRecipient(const Context& ctx, const events::Receipt& receipt, const MessageForRetry& found) {
  if (receipt.IsFromMe) return true;
  const types::JID& sender = receipt.Sender;
  auto alt = alternateJID(ctx, sender);
  const types::JID sender_alt = alt ? *alt : types::JID{};
  if (receipt.Chat.Server == types::kGroupServer || receipt.Chat.Server == types::kBroadcastServer) {
    if (!groups_) return false;
    auto meta = groups_->getCachedGroupData(ctx, receipt.Chat);
    if (!meta || !*meta) {
      client_.Log->Warnf("Failed to get members of %s to check retry receipt from %s: %v", receipt.Chat, sender,
                         meta ? Error::New("no group data") : meta.error());
      return false;
    }
    const auto& members = (*meta)->Members;
    return std::any_of(members.begin(), members.end(), [&](const types::JID& m) {
      return SameDevice(m.ToNonAD(), sender.ToNonAD()) ||
             (!sender_alt.IsEmpty() && SameDevice(m.ToNonAD(), sender_alt.ToNonAD()));
    });
  }
  if (!found.devices.empty()) {
    return std::any_of(found.devices.begin(), found.devices.end(), [&](const types::JID& d) {
      return SameDevice(d, sender) || (!sender_alt.IsEmpty() && SameDevice(d, sender_alt));
    });
  }
  // Not from the ring: at least the chat's own user.
  auto chat_alt = alternateJID(ctx, receipt.Chat);
  const types::JID user = sender.ToNonAD();
  return SameDevice(user, receipt.Chat) || (chat_alt && !chat_alt->IsEmpty() && SameDevice(user, *chat_alt)) ||
         (!sender_alt.IsEmpty() && SameDevice(sender_alt.ToNonAD(), receipt.Chat));
}

}  // namespace kestrel::receipts
