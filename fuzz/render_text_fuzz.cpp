// Decrypted message content from a contact: decode arbitrary bytes as a Message and render it as the session
// does, with the content itself cached under the id it refers to, so that deletions, reactions and poll votes
// reach their cached paths. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/logger.h"
#include "session/describe_cached_message.h"
#include "session/escape_text.h"
#include "session/file_names.h"
#include "session/message_cache.h"
#include "session/render_text.h"

namespace {

using namespace kestrel;
using namespace kestrel::session;
using WAWebProtobufsE2E::Message;

// The id of the message that this one refers to, if any.
std::string ReferencedID(const Message& m) {
  if (m.has_reactionmessage()) return m.reactionmessage().key().id();
  if (m.has_protocolmessage()) return m.protocolmessage().key().id();
  if (m.has_pollupdatemessage()) return m.pollupdatemessage().pollcreationmessagekey().id();
  return "FUZZ";
}

// The vote "decrypts" to its payload read as a vote, so that the option matching sees fuzzed hashes.
Result<WAWebProtobufsE2E::PollVoteMessage> Vote(const Message& m) {
  WAWebProtobufsE2E::PollVoteMessage vote;
  const auto& payload = m.pollupdatemessage().vote().encpayload();
  if (!vote.ParseFromString(payload)) return Fail(Error::New("bad vote"));
  return vote;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Message content;
  if (!content.ParseFromArray(data, static_cast<int>(size))) return 0;
  static const LoggerPtr log = NewNoopLogger();
  const types::JID chat = *types::ParseJID("15550001111@s.whatsapp.net");
  const ZonedTime when{types::Timestamp(std::chrono::seconds(1709647629)), 3600};
  types::MessageSource source;
  source.Chat = chat;
  source.Sender = chat;

  MessageCache cache;
  Message cached = content;
  cache.Add(cached, ReferencedID(content), when, chat, chat, source, 4);

  const RenderContext ctx{
      .log = *log,
      .describe = [&](std::string_view id) { return describe_cached_message(cache, id); },
      .mention_alias = [](const types::JID& j) { return j.User + " (alias)"; },
      .find_cached = [&](std::string_view id) { return cache.FindByID(id); },
      .decrypt_vote = [&] { return Vote(content); },
  };
  Message rendered_content = content;
  const RenderedText rendered = render_text(rendered_content, "[STATUS] ", ctx);
  const std::string shown = escape_text(rendered.text);
  if (shown.size() < rendered.text.size()) std::abort();

  cache.Add(rendered_content, "FUZZ2", when, chat, chat, source, 4);
  for (const auto& entry : cache.Entries()) (void)describe_cached_entry(entry);
  const auto& doc = content.documentmessage();
  (void)extension_from_mimetype(doc.has_mimetype() ? std::optional<std::string>(doc.mimetype()) : std::nullopt);
  (void)sanitize_file_name(doc.filename());
  return 0;
}
