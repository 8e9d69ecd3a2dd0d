/*
 * Copies an image out of the host's store and sends it through the file path, reporting to the
 * chat it was typed in. Failures become a system message there; success is echoed only under one
 * setting.
 */
#include "session/inline_image.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "session/echo_setting.h"
#include "session/handler.h"
#include "session/lark_options.h"
#include "session/own_address.h"
#include "session/record_senders.h"
#include "session/send_file.h"

namespace kestrel::session {

std::optional<Bytes> inline_image_bytes(int id) {
  uint64_t size = 0;
  // The store hands over a malloc'd block, so free releases it once the bytes are in the vector.
  std::unique_ptr<void, decltype(&std::free)> copy(lark_image_store_copy(id, &size), &std::free);
  if (!copy) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(copy.get());
  return Bytes(p, p + size);
}

bool send_inline_image(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view text,
                       ByteView bytes) {
  // The host's chat is keyed by the address without its device part.
  const std::string chat = to.ToNonAD().String();
  auto sent = send_file_bytes(h, ctx, to, is_group, bytes, "image", false);
  if (!sent) {
    purple_display_system_message(h.account, chat, is_group, sent.error().Message());
    return false;
  }
  // With other echo settings nothing is displayed here, yet the result is still true.
  if (echo_setting(h) == LARK_ECHO_CHOICE_ON_SUCCESS) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(sent->Timestamp.time_since_epoch()).count();
    purple_display_text_message(h.account, chat, is_group, true, own_address(h).String(), std::nullopt, "", seconds,
                                text);
  }
  return true;
}

}  // namespace kestrel::session
