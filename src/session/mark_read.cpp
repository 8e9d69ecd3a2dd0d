#include "session/mark_read.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/task_group.h"
#include "protocol/receive/shown.h"
#include "session/handler.h"
#include "session/lark_options.h"
#include "session/parse_jid.h"

namespace kestrel::session {

namespace {

using SenderIds = std::map<types::JID, std::vector<std::string>>;

std::string SendReceiptSetting(Handler& h) {
  std::unique_ptr<char, decltype(&std::free)> value(
      purple_get_string(h.account, LARK_SEND_RECEIPT_OPTION, LARK_SEND_RECEIPT_CHOICE_ON_ANSWER), &std::free);
  return value ? std::string(value.get()) : std::string();
}

size_t Waiting(const SenderIds& senders) {
  size_t n = 0;
  for (const auto& [sender, ids] : senders) n += ids.size();
  return n;
}

// Keeps the chat within its cap: the oldest id of the sender with the most waiting goes first.
void Trim(SenderIds& senders) {
  for (size_t n = Waiting(senders); n > kDeferredReceiptsPerChat; --n) {
    auto longest = std::max_element(senders.begin(), senders.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    longest->second.erase(longest->second.begin());
    if (longest->second.empty()) senders.erase(longest);
  }
}

// Under deferredReceiptsMu: the chat's entry, making room for a new chat when there are too many.
SenderIds& ChatEntry(Handler& h, const types::JID& chat) {
  if (!h.deferredReceipts.contains(chat) && h.deferredReceipts.size() >= kDeferredReceiptChats) {
    h.deferredReceipts.erase(h.deferredReceipts.begin());
  }
  return h.deferredReceipts[chat];
}

void RunReceiptWorker(Handler& h, const Context& ctx) {
  while (!h.closing()) {
    auto chat = h.receiptChats.Receive(ctx);
    if (!chat) return;
    {
      std::lock_guard lock(h.deferredReceiptsMu);
      h.receiptsDue.erase(*chat);
    }
    auto bounded = WithTimeout(ctx, kReadReceiptTimeout);
    RunGuarded(h.log, "send read receipts", [&] { send_chat_receipts(h, bounded.first, *chat); });
    bounded.second();
  }
}

void StartReceiptWorker(Handler& h) {
  if (h.receiptWorkerRunning.exchange(true)) return;
  const bool started = h.Go("read receipts", [](const HandlerPtr& self, const Context& ctx) {
    RunReceiptWorker(*self, ctx);
    self->receiptWorkerRunning = false;
  });
  if (!started) h.receiptWorkerRunning = false;
}

}  // namespace

void defer_read_receipt(Handler& h, const types::MessageInfo& info, const types::JID& chat) {
  if (info.IsFromMe || info.Chat == types::kStatusBroadcastJID || info.ID.empty()) return;
  const types::JID key = chat.ToNonAD();
  {
    std::lock_guard lock(h.deferredReceiptsMu);
    SenderIds& senders = ChatEntry(h, key);
    auto& ids = senders[info.Sender.ToNonAD()];
    if (std::find(ids.begin(), ids.end(), info.ID) == ids.end()) ids.push_back(info.ID);
    Trim(senders);
  }
  // Read only after delivered: the read receipt waits for the message's delivery receipt.
  const bool after_receipt = receive::AfterDeliveryReceipt([weak = h.weak_from_this(), key] {
    if (auto self = weak.lock()) mark_read_if(*self, key, LARK_SEND_RECEIPT_CHOICE_IMMEDIATELY);
  });
  if (!after_receipt) mark_read_if(h, key, LARK_SEND_RECEIPT_CHOICE_IMMEDIATELY);
}

void mark_read_conversation(Handler& h, std::string_view who) {
  auto chat = parseJID(who);
  if (!chat) return;
  mark_read_if(h, *chat, LARK_SEND_RECEIPT_CHOICE_ON_INTERACT);
}

void mark_read_if(Handler& h, const types::JID& chat, std::string_view value) {
  if (SendReceiptSetting(h) != value) return;
  h.log->Infof("Sending read receipt due to setting %s...", value);
  const types::JID key = chat.ToNonAD();
  {
    std::lock_guard lock(h.deferredReceiptsMu);
    if (!h.deferredReceipts.contains(key) || !h.receiptsDue.insert(key).second) return;
  }
  StartReceiptWorker(h);
  if (h.receiptChats.TrySend(key)) return;
  {
    std::lock_guard lock(h.deferredReceiptsMu);
    h.receiptsDue.erase(key);
  }
  if (!h.closing()) {
    h.log->Warnf("Not sending read receipts for %s now: %d chats are waiting.", key.String(), kReadReceiptQueueSize);
  }
}

void send_chat_receipts(Handler& h, const Context& ctx, const types::JID& chat) {
  SenderIds waiting;
  {
    std::lock_guard lock(h.deferredReceiptsMu);
    auto it = h.deferredReceipts.find(chat);
    if (it == h.deferredReceipts.end()) return;
    waiting = std::move(it->second);
    h.deferredReceipts.erase(it);
  }
  for (auto& [sender, ids] : waiting) {
    if (mark_read(h, ctx, ids, chat, sender)) continue;
    // Not sent: the ids wait for the next trigger, ahead of those that arrived meanwhile.
    std::lock_guard lock(h.deferredReceiptsMu);
    SenderIds& senders = ChatEntry(h, chat);
    auto& now = senders[sender];
    for (auto& id : now) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    now = std::move(ids);
    Trim(senders);
  }
}

Status mark_read(Handler& h, const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
                 const types::JID& sender) {
  h.log->Infof("Sending read receipt to %s...", sender.String());
  auto sent = send_read_receipt(h.outgoing, ctx, ids, chat, sender);
  if (!sent) h.log->Warnf("Sending read receipt failed: %#v", sent.error());
  return sent;
}

}  // namespace kestrel::session
