#include "session/mark_read.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {

namespace {

std::string SendReceiptSetting(Handler& h) {
  std::unique_ptr<char, decltype(&std::free)> value(
      purple_get_string(h.account, LARK_SEND_RECEIPT_OPTION, LARK_SEND_RECEIPT_CHOICE_ON_ANSWER), &std::free);
  return value ? std::string(value.get()) : std::string();
}

}  // namespace

void mark_read_if(Handler& h, const Context& ctx, const types::JID& chat, std::string_view value) {
  if (SendReceiptSetting(h) != value) return;
  h.log->Infof("Sending read receipt due to setting %s...", value);
  std::map<types::JID, std::vector<std::string>> waiting;
  {
    std::lock_guard lock(h.deferredReceiptsMu);
    auto it = h.deferredReceipts.find(chat);
    if (it == h.deferredReceipts.end()) return;
    waiting = std::move(it->second);
    h.deferredReceipts.erase(it);
  }
  for (const auto& [sender, ids] : waiting) mark_read(h, ctx, ids, chat, sender);
}

void mark_read(Handler& h, const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
               const types::JID& sender) {
  h.log->Infof("Sending read receipt to %s...", sender.String());
  if (auto sent = send_read_receipt(h.outgoing, ctx, ids, chat, sender); !sent) {
    h.log->Warnf("Sending read receipt failed: %#v", sent.error());
  }
}

}  // namespace kestrel::session
