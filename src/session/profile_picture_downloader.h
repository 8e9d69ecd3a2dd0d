// Profile pictures: requests queue for the handler's one downloader, which fetches each picture over HTTPS on the
// account's proxy and hands it to the host as the buddy's icon.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// Larger bodies are no icon: the service's pictures are far smaller.
inline constexpr size_t kMaxProfilePictureBytes = size_t{4} << 20;
// How long one picture (query and download) may take.
inline constexpr std::chrono::seconds kProfilePictureTimeout{60};

// Offers the request to the downloader's queue without waiting; nothing when "get-icons" is "no".
void request_profile_picture(Handler& h, const types::JID& who, std::string picture_date, std::string picture_id);

// The downloader task: serves the queue until the handler closes or takes the all-empty request.
void profile_picture_downloader(const std::shared_ptr<Handler>& h, const Context& ctx);

// Whether gdk-pixbuf can read the bytes as an image.
bool is_readable_image(ByteView data);

}  // namespace kestrel::session
