// A verified download into a path: the missing folders are made (0755), the media is verified and decrypted as it
// arrives into a temporary file beside the path (0600, created anew, never through a symlink), and that file
// replaces the path only once every check passed. On failure nothing is left at or beside the path.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/media/media.h"

namespace kestrel::media {

Status DownloadToPath(Media& media, const Context& ctx, const Downloadable& msg, const std::string& path,
                      const DownloadProgress& progress = {});

}  // namespace kestrel::media
