// The "mediaretry" notification: the phone's answer to a request to upload
// a media file again.
#pragma once

#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/events/event.h"

namespace kestrel::media {

Result<events::MediaRetry> ParseMediaRetryNotification(const binary::Node& node);

}  // namespace kestrel::media
