/*
 * Shows a received message and then records it in the message cache. handle_message filters by
 * chat, maps the addresses to phone numbers, decrypts secret content, renders the text, describes
 * the media and updates the cache last. That order matters because rendering looks up cached
 * messages, so an edit or deletion is rendered before its entry is changed or removed. Two forms
 * of the message are in use: content, a copy that decryption and rendering may change, and
 * original, as received, which decides whether a cached entry is edited or deleted.
 */
#include "session/handle_message.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "protocol/receive/shown.h"
#include "session/add_to_cache.h"
#include "session/describe_cached_message.h"
#include "session/escape_text.h"
#include "session/handle_attachment.h"
#include "session/handler.h"
#include "session/lark_options.h"
#include "session/lid_to_pn.h"
#include "session/lookup_cached.h"
#include "session/mark_read.h"
#include "session/record_senders.h"
#include "session/render_text.h"

namespace kestrel::session {

namespace {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

int64_t UnixSeconds(types::Timestamp t) {
  // duration_cast drops the fraction: 12.9 seconds become 12.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Alias(Handler& h, const types::JID& jid) {
  // The returned text is owned here and released with std::free. A null alias falls back to the
  // address itself.
  std::unique_ptr<char, decltype(&std::free)> alias(purple_get_alias(h.account, jid.ToNonAD().String().c_str()),
                                                    &std::free);
  return alias ? std::string(alias.get()) : jid.ToNonAD().String();
}

Result<Message> DecryptSecret(Handler& h, const events::Message& event) {
  // Without the user services this is an ordinary failed result, which the caller handles like a
  // failed decryption.
  if (!h.users) return Fail(Error::New("message secrets are not available"));
  return h.users->secrets.DecryptSecretEncryptedMessage(h.context(), event);
}

Result<WAWebProtobufsE2E::PollVoteMessage> DecryptVote(Handler& h, const events::Message& event) {
  if (!h.users) return Fail(Error::New("message secrets are not available"));
  return h.users->secrets.DecryptPollVote(h.context(), event);
}

// The text of an edit's new content, as the cache keeps texts.
std::string EditedText(const Message& edited) {
  return edited.has_extendedtextmessage() ? edited.extendedtextmessage().text() : edited.conversation();
}

// An edit or deletion changes the entry it names, when that is the same chat's message by the same author (the
// own account counts as one author, under whichever address); it is no entry itself. False for other content.
bool FollowEditOrDeletion(Handler& h, const Message& content, const types::MessageInfo& info, const types::JID& chat,
                          const types::JID& sender) {
  if (!content.has_protocolmessage()) return false;
  const auto& protocol = content.protocolmessage();
  const bool is_edit = protocol.has_editedmessage();
  // An edit takes precedence over the type. has_type() is asked first because an unset type reads
  // as the enum's default value, which must not pass for a deletion.
  const bool is_revoke = !is_edit && protocol.has_type() && protocol.type() == ProtocolMessage::REVOKE;
  if (!is_edit && !is_revoke) return false;
  const auto entry = h.cachedMessages.FindByID(protocol.key().id());
  // There is nothing to change for an unknown id, but the result is still true, so that the edit
  // or deletion is not cached as a message of its own.
  if (!entry) return true;
  const bool same_author =
      info.IsFromMe ? cached_message_source(h, *entry).IsFromMe : entry->Sender.ToNonAD() == sender.ToNonAD();
  // ToNonAD() drops the device part, so an author who edits from a second device still matches.
  // The entry is looked up by id alone, which is why chat and author must be compared before it is
  // touched.
  if (entry->Chat.ToNonAD() != chat.ToNonAD() || !same_author) {
    h.log->Warnf("Ignoring %s of message %s by another author or in another chat.", is_edit ? "edit" : "deletion",
                 entry->ID);
    return true;
  }
  if (is_edit) {
    h.cachedMessages.UpdateText(entry->ID, EditedText(protocol.editedmessage()));
  } else {
    h.cachedMessages.Remove(entry->ID);
  }
  return true;
}

}  // namespace

void handle_message(Handler& h, const Message& original, const events::Message& event) {
  const types::MessageInfo& info = event.Info;
  // Copies, because the status rule and the phone number lookup below rewrite them; info keeps the
  // addresses as received.
  types::JID chat = info.Chat;
  types::JID sender = info.Sender;
  bool is_group = info.IsGroup;
  std::string prefix;

  if (chat.Server == types::kNewsletterServer && purple_get_bool(h.account, LARK_IGNORE_NEWSLETTERS_OPTION, 1)) {
    h.log->Infof("Ignoring channel (newsletter) message.");
    return;
  }
  if (chat == types::kStatusBroadcastJID) {
    if (purple_get_bool(h.account, LARK_IGNORE_STATUS_BROADCAST_OPTION, 0)) {
      h.log->Warnf("Ignoring status broadcast.");
      return;
    }
    // A status shows in the author's one-to-one conversation.
    chat = sender;
    is_group = false;
    prefix = "[STATUS] ";
  }
  // Done after the status rule, so that a status author's address, now used as the chat, is mapped
  // as well.
  chat = lidToPn(h, chat, "handling message chat");
  sender = lidToPn(h, sender, "handling message sender");
  const std::string chat_text = chat.ToNonAD().String();
  const std::string sender_text = sender.ToNonAD().String();

  // Rendering writes into the content (an edit's new text, poll option hashes), and the cache keeps what was shown.
  Message content = original;
  if (content.has_secretencryptedmessage()) {
    // A failure is not final: the chat gets a system line and handling goes on with the content as
    // received.
    if (auto decrypted = DecryptSecret(h, event)) {
      content = std::move(*decrypted);
    } else {
      purple_display_system_message(h.account, chat_text, is_group, "Explicitly decrypting secret message failed.");
    }
  }
  if (content.has_senderkeydistributionmessage()) {
    h.log->Infof("Ignoring SenderKeyDistributionMessage.");
    return;
  }
  // Reached only by messages that passed the filters above, so an ignored one defers no receipt.
  // info still holds the received addresses, while chat is the mapped one.
  defer_read_receipt(h, info, chat);

  // The callbacks hold h and event by reference, so this context must not outlive the call.
  const RenderContext ctx{
      .log = *h.log,
      .describe = [&h](std::string_view id) { return describe_cached_message(h, id); },
      .mention_alias =
          [&h](const types::JID& mentioned) { return Alias(h, lidToPn(h, mentioned, "resolving mention")); },
      .find_cached = [&h](std::string_view id) { return h.cachedMessages.FindByID(id); },
      .decrypt_vote = [&h, &event] { return DecryptVote(h, event); },
  };
  RenderedText rendered = render_text(content, prefix, ctx);
  // Empty text sends no text record and sets no hold, but the media and cache steps below still
  // run.
  if (!rendered.text.empty()) {
    if (rendered.is_edit) rendered.text = "[EDIT] " + rendered.text;
    // The host confirms the record by its message id once written (message_shown).
    if (!info.ID.empty()) receive::HoldUntilShown();
    // Escaping comes last, so it covers the whole line, including the edit tag.
    purple_display_text_message(h.account, chat_text, is_group, false, sender_text, info.PushName, info.ID,
                                UnixSeconds(info.Timestamp), escape_text(rendered.text));
  }
  if (!rendered.is_edit) {
    // Uses content, so media that came out of the decryption above is described too.
    handle_attachment(h, content, info.ID, UnixSeconds(info.Timestamp), {chat_text, sender_text, is_group});
  }
  // Tests the message as received, since rendering may have changed content. True means the cache
  // needs no new entry.
  if (FollowEditOrDeletion(h, original, info, chat, sender)) return;
  add_to_cache(h, content, info.ID, info.Timestamp, chat, sender, info);
}

}  // namespace kestrel::session
