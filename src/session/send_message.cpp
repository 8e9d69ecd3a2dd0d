#include "session/send_message.h"

#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/task_group.h"
#include "session/decompose_html.h"
#include "session/echo_setting.h"
#include "session/handler.h"
#include "session/inline_image.h"
#include "session/lark_options.h"
#include "session/link_message.h"
#include "session/mark_read.h"
#include "session/parse_jid.h"
#include "session/record_senders.h"
#include "session/send_text_message.h"

namespace kestrel::session {

namespace {

// Above the send's own 75 s, so that its timeout is what a user reads.
constexpr std::chrono::seconds kMainLoopSendBound{90};

// The conversation a failure is shown in: the address as the host names it when it does not parse.
void TellFailure(Handler& h, std::string_view who, bool is_group, std::string_view reason) {
  auto jid = parseJID(who);
  const std::string chat = jid ? jid->ToNonAD().String() : std::string(who);
  purple_display_system_message(h.account, chat, is_group, Sprintf("Error sending message: %s", reason));
}

}  // namespace

bool send_message(Handler& h, const Context& ctx, std::string_view who, std::string_view text, bool is_group,
                  ByteView image) {
  auto jid = parseJID(who);
  if (!jid) {
    purple_error(h.account, Sprintf("%#v", jid.error()), true);
    return false;
  }
  mark_read_if(h, *jid, LARK_SEND_RECEIPT_CHOICE_ON_ANSWER);
  if (is_link_only_message(h, ctx, text) && send_link_message(h, ctx, *jid, is_group, text)) return true;
  return send_text_message(h, ctx, *jid, is_group, text, image);
}

int start_send_message(Handler& h, std::string who, std::string text, bool is_group) {
  const std::string echo = echo_setting(h);
  // The host's image store is for the main loop alone: the one inline image is copied before any work is queued.
  const DecomposedHtml decomposed = decompose_html(text);
  const bool one_image = decomposed.images.size() == 1 && decomposed.text.empty();
  Bytes image;
  if (one_image) image = inline_image_bytes(decomposed.images.front()).value_or(Bytes());
  // An upload, or a link's requests, would hold the main loop: those sends go to the worker even in the "internal"
  // mode, which then shows their line as "on-success" does.
  const bool deferred = echo == LARK_ECHO_CHOICE_INTERNAL && (one_image || may_be_link_only(h, text));
  if (echo == LARK_ECHO_CHOICE_INTERNAL && !deferred) {
    // This mode sends on the main loop: the bound keeps a send waiting for the send lock from holding it for ever.
    auto bounded = WithTimeout(h.context(), kMainLoopSendBound);
    bool sent = false;
    if (!RunGuarded(h.log, "send message", [&] { sent = send_message(h, bounded.first, who, text, is_group); })) {
      TellFailure(h, who, is_group, "internal error");
    }
    bounded.second();
    return sent ? 1 : -1;
  }
  // One worker sends the account's messages in the order typed. The send's own timeout decides when the server
  // took too long (and a resend after a reconnect runs within it); the worker's context only ends at close.
  const bool queued = h.Enqueue(
      "send message", kUntilClose,
      [who, text, is_group, image = std::move(image), deferred](const HandlerPtr& self, const Context& ctx) {
        std::optional<EchoOverride> echo_on_success;
        if (deferred) echo_on_success.emplace(LARK_ECHO_CHOICE_ON_SUCCESS);
        if (!RunGuarded(self->log, "send message", [&] { send_message(*self, ctx, who, text, is_group, image); })) {
          TellFailure(*self, who, is_group, "internal error");
        }
      },
      [who, is_group](Handler& self) { TellFailure(self, who, is_group, "the account is disconnecting"); });
  if (!queued) {
    TellFailure(h, who, is_group,
                h.closing() ? "the account is disconnecting" : "too many messages are waiting to be sent");
    return -1;
  }
  return echo == LARK_ECHO_CHOICE_IMMEDIATELY && !deferred ? 1 : 0;
}

}  // namespace kestrel::session
