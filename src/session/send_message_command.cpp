/*
 * Carries out one parsed command on a cached message. The reference is resolved to a copy of the
 * cache entry, the command is checked against that entry's owner and content, and a message
 * pointing at it by key is built and sent. Nothing goes out before the checks have passed, and the
 * cache changes only after a successful send, so a failed edit or deletion leaves the entry as it
 * was. The success line is worded from the copy, and so describes an edited message by its old
 * text.
 */
#include "session/send_message_command.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/format.h"
#include "protocol/send/message_key.h"
#include "session/describe_cached_message.h"
#include "session/handler.h"
#include "session/lookup_cached.h"
#include "session/markup_escape.h"
#include "session/own_address.h"
#include "session/record_senders.h"

namespace kestrel::session {

namespace {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

struct Wording {
  const char* verb;  // "Unable to %s: …"
  const char* noun;  // "Error sending %s: …"
};

// The verb fits refusals made before sending and the noun failures of the send itself: a deletion
// gives "Unable to delete: …" or "Error sending deletion: …".
Wording WordingOf(MessageCommandKind kind) {
  switch (kind) {
    case MessageCommandKind::kEdit:
      return {"edit", "edit"};
    case MessageCommandKind::kDelete:
      return {"delete", "deletion"};
    case MessageCommandKind::kReact:
    case MessageCommandKind::kNone:
      break;
  }
  return {"react", "reaction"};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An exact id counts only in this chat, so that a command never reaches into another conversation.
std::optional<CachedMessage> FindReferenced(Handler& h, const types::JID& chat, std::string_view reference) {
  if (auto by_id = h.cachedMessages.FindByID(reference)) {
    if (by_id->Chat.ToNonAD() == chat.ToNonAD()) return by_id;
    // An id known from another chat ends the search here. Falling through would search this chat
    // for a text containing that id.
    return std::nullopt;
  }
  return lookup_cached_message_by_substring(h, chat, reference);
}

bool IsOwn(const Handler& h, const CachedMessage& entry, const types::MessageSource& source) {
  if (source.IsFromMe) return true;
  const types::JID sender = entry.Sender.ToNonAD();
  // An empty sender must not reach the comparisons below, where it would equal an own address or
  // LID that is itself empty.
  if (sender.IsEmpty()) return false;
  if (sender == own_address(h)) return true;
  // Sends to phone numbers go out under the own LID.
  return h.client && h.client->Store && sender == h.client->Store->GetLID().ToNonAD();
}

bool IsMedia(const Message& m) {
  return m.has_imagemessage() || m.has_videomessage() || m.has_ptvmessage() || m.has_audiomessage() ||
         m.has_stickermessage() || m.has_documentmessage();
}

// A text that also carries media or a poll does not count, because the edit built below replaces
// nothing but the text field.
bool IsText(const Message& m) {
  return (m.has_conversation() || m.has_extendedtextmessage()) && !IsMedia(m) && PollOf(m) == nullptr;
}

}  // namespace

bool send_message_command(Handler& h, const Context& ctx, const types::JID& to, bool is_group,
                          const MessageCommand& command) {
  const std::string chat_text = to.ToNonAD().String();
  auto tell = [&](const std::string& line) { purple_display_system_message(h.account, chat_text, is_group, line); };
  const Wording wording = WordingOf(command.kind);

  if (!command.error.empty()) {
    tell(Sprintf("Unable to %s: %v", wording.verb, command.error));
    return false;
  }
  const auto entry = FindReferenced(h, to, command.reference);
  if (!entry) {
    tell(Sprintf("Unable to %s: Message not found in cache.", wording.verb));
    return false;
  }
  const types::MessageSource source = cached_message_source(h, *entry);
  const bool own = IsOwn(h, *entry, source);
  // An edit needs an own message that is text, a deletion just an own one. A reaction passes both
  // checks, whoever sent the message and whatever it holds.
  if (command.kind == MessageCommandKind::kEdit && (!own || !IsText(entry->Message))) {
    tell("Unable to edit: Only your own text messages can be edited.");
    return false;
  }
  if (command.kind == MessageCommandKind::kDelete && !own) {
    tell("Unable to delete: Only your own messages can be deleted.");
    return false;
  }
  // Tested before the key is built, since that dereferences the store.
  if (!h.client || !h.client->Store) {
    tell(Sprintf("Error sending %s: %v", wording.noun, "not logged in"));
    return false;
  }
  // The own messages' keys name no sender: from me, without participant.
  const auto key = send::BuildMessageKey(*h.client->Store, source.Chat, own ? types::JID() : source.Sender, entry->ID);

  Message content;
  switch (command.kind) {
    case MessageCommandKind::kReact: {
      auto* reaction = content.mutable_reactionmessage();
      *reaction->mutable_key() = key;
      // An empty text is sent as it is: it takes back an earlier reaction, and the line shown
      // afterwards says "Removed".
      reaction->set_text(command.text);
      reaction->set_sendertimestampms(NowMillis());
      break;
    }
    case MessageCommandKind::kEdit: {
      // The edit is nested: the outer edited message wraps a protocol message, which holds the key
      // of the original and, in its own edited message, the new text.
      auto* protocol = content.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
      *protocol->mutable_key() = key;
      protocol->set_type(ProtocolMessage::MESSAGE_EDIT);
      // The new text goes where the old one was, without the old context (a quote stays with the original).
      if (entry->Message.has_extendedtextmessage()) {
        protocol->mutable_editedmessage()->mutable_extendedtextmessage()->set_text(command.text);
      } else {
        protocol->mutable_editedmessage()->set_conversation(command.text);
      }
      protocol->set_timestampms(NowMillis());
      break;
    }
    case MessageCommandKind::kDelete: {
      auto* protocol = content.mutable_protocolmessage();
      *protocol->mutable_key() = key;
      protocol->set_type(ProtocolMessage::REVOKE);
      break;
    }
    case MessageCommandKind::kNone:
      return false;
  }

  if (auto sent = send_content(h.outgoing, ctx, to, content); !sent) {
    tell(Sprintf("Error sending %s: %v", wording.noun, sent.error()));
    return false;
  }
  // The host shows system lines as markup; what the message and the reaction say shows as written.
  const std::string described = markup_escape(describe_cached_entry(*entry));
  switch (command.kind) {
    case MessageCommandKind::kReact:
      tell(command.text.empty() ? Sprintf("Removed your reaction to %s.", described)
                                : Sprintf("Reacted with %s to %s.", markup_escape(command.text), described));
      break;
    case MessageCommandKind::kEdit:
      // Keeps the cache in step with the chat, so that a later reference by substring is matched
      // against the new text.
      h.cachedMessages.UpdateText(entry->ID, command.text);
      tell(Sprintf("Edited %s.", described));
      break;
    case MessageCommandKind::kDelete:
      h.cachedMessages.Remove(entry->ID);
      tell(Sprintf("Deleted %s.", described));
      break;
    case MessageCommandKind::kNone:
      break;
  }
  return true;
}

}  // namespace kestrel::session
