// What the host hands over as an outgoing message is markup: line breaks, entities and inline images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::session {

struct DecomposedHtml {
  std::string text;         // entities decoded, <br> as newlines, all other markup dropped
  std::vector<int> images;  // the ids of the host's image store, in order
};

// Reads text as an HTML fragment of a body.
DecomposedHtml decompose_html(std::string_view text);

}  // namespace kestrel::session
