#include "session/render_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "session/format_contact.h"
#include "session/format_location.h"
#include "session/message_cache.h"
#include "session/render_poll.h"

namespace kestrel::session {

namespace {

using WAWebProtobufsE2E::Message;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "> " in front of every quoted line, and a line break after the quote.
std::string Quote(std::string_view quoted) {
  std::string out = "> ";
  out += quoted;
  ReplaceAll(out, "\n", "\n> ");
  out += "\n";
  return out;
}

// The body names each mention by its user part as sent; every occurrence becomes the mention's alias. One pass
// over the body, earlier mentions first, so that an alias is never searched again and the text cannot snowball.
std::string ReplaceMentions(std::string_view body, const WAWebProtobufsE2E::ContextInfo& context,
                            const RenderContext& ctx) {
  std::vector<std::pair<std::string, std::string>> mentions;
  for (const auto& mentioned : context.mentionedjid()) {
    auto jid = types::ParseJID(mentioned);
    if (!jid || jid->User.empty()) continue;
    const bool seen =
        std::any_of(mentions.begin(), mentions.end(), [&](const auto& m) { return m.first == jid->User; });
    if (!seen) mentions.emplace_back(jid->User, ctx.mention_alias(*jid));
  }
  if (mentions.empty()) return std::string(body);
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const auto match = std::find_if(mentions.begin(), mentions.end(),
                                    [&](const auto& m) { return body.substr(i).starts_with(m.first); });
    if (match == mentions.end()) {
      out += body[i++];
    } else {
      out += match->second;
      i += match->first.size();
    }
  }
  return out;
}

std::string QuotedText(const WAWebProtobufsE2E::ContextInfo& context) {
  if (!context.has_quotedmessage()) return {};
  const auto& quoted = context.quotedmessage();
  if (!quoted.conversation().empty()) return quoted.conversation();
  return quoted.extendedtextmessage().text();
}

void RenderExtendedText(const WAWebProtobufsE2E::ExtendedTextMessage& ext, std::string& text,
                        const RenderContext& ctx) {
  const auto& context = ext.contextinfo();
  if (const std::string quoted = QuotedText(context); !quoted.empty()) text = Quote(quoted);
  if (ext.has_text()) text += ReplaceMentions(ext.text(), context, ctx);
  if (!ext.title().empty()) text += "\n" + ext.title();
  if (!ext.description().empty()) text += "\n" + ext.description();
}

void RenderReaction(const WAWebProtobufsE2E::ReactionMessage& reaction, std::string& text, const RenderContext& ctx) {
  if (!reaction.has_text() || !reaction.key().has_id()) return;
  const std::string described = ctx.describe(reaction.key().id());
  if (!reaction.text().empty()) {
    text += Sprintf("reacted with %s to %s.", reaction.text(), described);
  } else {
    text += Sprintf("removed their reaction to %s.", described);
  }
}

WAWebProtobufsE2E::PollCreationMessage* MutablePoll(Message& content) {
  if (content.has_pollcreationmessagev5()) return content.mutable_pollcreationmessagev5();
  if (content.has_pollcreationmessagev3()) return content.mutable_pollcreationmessagev3();
  if (content.has_pollcreationmessagev2()) return content.mutable_pollcreationmessagev2();
  if (content.has_pollcreationmessage()) return content.mutable_pollcreationmessage();
  return nullptr;
}

void RenderPollVote(const WAWebProtobufsE2E::PollUpdateMessage& update, std::string& text, const RenderContext& ctx) {
  const auto cached = ctx.find_cached(update.pollcreationmessagekey().id());
  const auto* poll = cached ? PollOf(cached->Message) : nullptr;
  if (!cached) {
    text = "voted in a poll, but this plug-in failed to keep track of the poll.";
    return;
  }
  auto vote = ctx.decrypt_vote();
  if (!vote) {
    ctx.log.Warnf("Failed to decrypt poll vote: %v", vote.error());
    return;
  }
  // An entry under the poll's id that holds no poll has no options to match.
  static const WAWebProtobufsE2E::PollCreationMessage kNoPoll;
  text = render_poll_vote(poll != nullptr ? *poll : kNoPoll, *vote, cached->Message, ctx.log);
}

}  // namespace

RenderedText render_text(Message& content, std::string prefix, const RenderContext& ctx) {
  RenderedText out;
  if (content.has_protocolmessage()) {
    const auto& protocol = content.protocolmessage();
    if (protocol.has_editedmessage()) {
      Message edited = protocol.editedmessage();
      content = std::move(edited);
      out.is_edit = true;
    } else if (protocol.has_type() && protocol.type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
      prefix += Sprintf("deleted %s.", ctx.describe(protocol.key().id()));
    }
  }
  std::string& text = out.text;
  text = prefix + content.conversation();
  if (content.has_extendedtextmessage()) RenderExtendedText(content.extendedtextmessage(), text, ctx);
  if (content.has_reactionmessage()) RenderReaction(content.reactionmessage(), text, ctx);
  if (auto* poll = MutablePoll(content)) text = render_poll(*poll);
  if (content.has_locationmessage()) text = format_location(content.locationmessage());
  if (content.has_contactmessage()) {
    text = format_contact(content.contactmessage().displayname(), content.contactmessage().vcard());
  }
  if (content.has_contactsarraymessage()) {
    std::string joined;
    for (const auto& contact : content.contactsarraymessage().contacts()) {
      if (!joined.empty()) joined += "\n";
      joined += format_contact(contact.displayname(), contact.vcard());
    }
    text = joined;
  }
  if (content.has_pollupdatemessage()) RenderPollVote(content.pollupdatemessage(), text, ctx);
  return out;
}

}  // namespace kestrel::session
