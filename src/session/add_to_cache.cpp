#include "session/add_to_cache.h"

#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {

void add_to_cache(Handler& h, WAWebProtobufsE2E::Message& content, std::string_view id, types::Timestamp timestamp,
                  const types::JID& chat, const types::JID& sender, const types::MessageSource& source) {
  const int limit = purple_get_int(h.account, LARK_MESSAGE_CACHE_SIZE_OPTION, 0);
  h.cachedMessages.Add(content, id, LocalTime(timestamp), chat, sender, source, limit);
}

}  // namespace kestrel::session
