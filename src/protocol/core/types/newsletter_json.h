// JSON reading of newsletter metadata for the notification parsers (internal).
#pragma once

#include <nlohmann/json.hpp>

#include "protocol/core/types/newsletter.h"

namespace kestrel::types::detail {

Result<NewsletterMetadata> NewsletterMetadataFromJSON(const nlohmann::json& obj);

}  // namespace kestrel::types::detail
