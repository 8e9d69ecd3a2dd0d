/*
 * Builds the protobuf content of an outgoing text and converts its expiration setting from days to
 * seconds.
 */
#include "session/text_content.h"

#include <limits>

namespace kestrel::session {

uint32_t expiration_seconds(int64_t days) {
  if (days <= 0) return 0;
  const int64_t seconds = days * kSecondsPerDay;
  // Clamped so that the cast cannot wrap: 49710 days still fit, 49711 give 4295030400 and become
  // 4294967295.
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds > kMax ? kMax : seconds);
}

WAWebProtobufsE2E::Message build_text_content(std::string_view text, uint32_t expiration, const CachedMessage* quoted) {
  WAWebProtobufsE2E::Message content;
  // The plain form has no room for context info, so a quote or an expiration needs the extended
  // one.
  if (quoted == nullptr && expiration == 0) {
    content.set_conversation(std::string(text));
    return content;
  }
  auto* extended = content.mutable_extendedtextmessage();
  extended->set_text(std::string(text));
  auto* context = extended->mutable_contextinfo();
  if (quoted != nullptr) {
    context->set_stanzaid(quoted->ID);
    context->set_participant(quoted->Sender.ToNonAD().String());
    *context->mutable_quotedmessage() = quoted->Message;
  }
  if (expiration != 0) context->set_expiration(expiration);
  return content;
}

}  // namespace kestrel::session
