// The content of an outgoing text: plain, with an expiration, or a reply quoting a cached message.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/cached_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

inline constexpr int64_t kSecondsPerDay = 86400;

// The expiration in seconds for "message-expiration" in days; 0 (also for a negative setting) sends none.
uint32_t expiration_seconds(int64_t days);

// A reply when quoted is given; expiration 0 adds none.
WAWebProtobufsE2E::Message build_text_content(std::string_view text, uint32_t expiration, const CachedMessage* quoted);

}  // namespace kestrel::session
