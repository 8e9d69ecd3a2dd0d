/*
 * Decides what an outgoing line is and sends it. The HTML is split into text and images first; a
 * lone image, a vote and a message command each leave for their own function, and what remains is
 * sent as a text or a reply. For such a text the order matters: it is cached under a fresh id,
 * sent, shown if the echo setting asks for it, and then its cache entry is settled with what the
 * server reported.
 */
#include "session/send_text_message.h"

#include <chrono>
#include <string>

#include "base/format.h"
#include "session/add_to_cache.h"
#include "session/decompose_html.h"
#include "session/echo_setting.h"
#include "session/handler.h"
#include "session/inline_image.h"
#include "session/lark_options.h"
#include "session/own_address.h"
#include "session/parse_message_command.h"
#include "session/parse_vote_command.h"
#include "session/prepare_reply.h"
#include "session/record_senders.h"
#include "session/send_message_command.h"
#include "session/send_poll_vote.h"
#include "session/text_content.h"

namespace kestrel::session {

namespace {

int64_t UnixSeconds(types::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool send_text_message(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view text,
                       ByteView image) {
  const std::string chat_text = to.ToNonAD().String();
  auto tell = [&](const std::string& line) { purple_display_system_message(h.account, chat_text, is_group, line); };

  const DecomposedHtml decomposed = decompose_html(text);
  h.log->Infof("After decomposing, message is „%s“ with %d images.", decomposed.text, decomposed.images.size());
  if (decomposed.images.size() > 1) {
    tell("May only sent one image per message.");
    return false;
  }
  if (decomposed.images.size() == 1 && !decomposed.text.empty()) {
    tell("May send an image or some text, but not both in the same message.");
    return false;
  }
  // The split text is empty here, so the original markup is passed on along with the image's
  // bytes.
  if (decomposed.images.size() == 1) return send_inline_image(h, ctx, to, is_group, text, image);

  const VoteCommand vote = parse_vote_command(decomposed.text);
  if (vote.is_vote) {
    if (!vote.error.empty()) {
      tell(Sprintf("Unable to vote: %v", vote.error));
      return false;
    }
    return send_poll_vote(h, ctx, to, is_group, vote.poll_reference, vote.options);
  }
  if (const MessageCommand command = parse_message_command(decomposed.text);
      command.kind != MessageCommandKind::kNone) {
    return send_message_command(h, ctx, to, is_group, command);
  }

  const uint32_t expiration = expiration_seconds(purple_get_int(h.account, LARK_EXPIRATION_OPTION, 0));
  const PreparedReply reply = prepare_reply(h, to, decomposed.text);
  // A reply whose quoted message is missing is refused, not sent as a plain text that has lost its
  // context.
  if (reply.is_reply && !reply.quoted) {
    tell("Unable to prepare reply: Quoted message not found in cache.");
    return false;
  }
  auto content = build_text_content(reply.text, expiration, reply.quoted ? &*reply.quoted : nullptr);

  // Cached before it goes out: a contact's reaction may arrive before the server's acknowledgement. Until then
  // it carries the local time and the own address.
  const std::string id = new_message_id(h.outgoing);
  types::MessageSource source;
  source.Chat = to;
  source.Sender = own_address(h);
  source.IsFromMe = true;
  source.IsGroup = is_group;
  if (!id.empty()) {
    WAWebProtobufsE2E::Message cached = content;
    add_to_cache(h, cached, id, std::chrono::system_clock::now(), to, source.Sender, source);
  }
  auto sent = send_content(h.outgoing, ctx, to, content, id);
  if (!sent) {
    // Takes back the early entry, so that no later reply or command can refer to a message that
    // never went out.
    if (!id.empty()) h.cachedMessages.Remove(id);
    tell(Sprintf("Error sending message: %v", sent.error()));
    return false;
  }
  // Sends that start_send_message deferred in the "internal" mode are shown here too, through its
  // echo override. The line shown is the host's original text, not the decomposed one.
  if (echo_setting(h) == LARK_ECHO_CHOICE_ON_SUCCESS) {
    purple_display_text_message(h.account, chat_text, is_group, true, own_address(h).String(), std::nullopt, sent->ID,
                                UnixSeconds(sent->Timestamp), text);
  }
  // Without an id of its own the message could not be cached before the send, so it is added now
  // with the server's id, time and sender. Otherwise the early entry exists and just its
  // provisional time and sender are replaced.
  if (id.empty()) {
    source.Sender = sent->Sender;
    add_to_cache(h, content, sent->ID, sent->Timestamp, to, sent->Sender, source);
  } else {
    h.cachedMessages.SettleSent(id, MessageCache::SentAs{LocalTime(sent->Timestamp), sent->Sender});
  }
  return true;
}

}  // namespace kestrel::session
