#include "session/decompose_html.h"

#include <gumbo.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace kestrel::session {

namespace {

// Only a plain decimal integer names an image; anything else is ignored.
bool ParseImageId(const char* value, int& id) {
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size();
}

void AddImages(const GumboElement& img, DecomposedHtml& out) {
  for (unsigned i = 0; i < img.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(img.attributes.data[i]);
    int id = 0;
    if (std::string_view(attribute->name) == "id" && ParseImageId(attribute->value, id)) out.images.push_back(id);
  }
}

// The tree builder turns a stray "</br>" into a line break and an "<image>" into an image; only the tags as written
// count here.
bool WrittenAs(const GumboNode& node, std::string_view name) {
  if ((node.parse_flags & GUMBO_INSERTION_CONVERTED_FROM_END_TAG) != 0) return false;
  GumboStringPiece written = node.v.element.original_tag;
  gumbo_tag_from_original_text(&written);
  if (written.length != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(written.data[i])) != name[i]) return false;
  }
  return true;
}

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

DecomposedHtml decompose_html(std::string_view text) {
  DecomposedHtml out;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  std::unique_ptr<GumboOutput, GumboOutputDeleter> parsed(gumbo_parse_with_options(&options, text.data(), text.size()));
  if (!parsed) return out;
  // Document order without recursion, so that deeply nested markup cannot exhaust the stack.
  std::vector<const GumboNode*> pending{parsed->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.text += node->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_IMG && WrittenAs(*node, "img")) AddImages(element, out);
        if (element.tag == GUMBO_TAG_BR && WrittenAs(*node, "br")) out.text += '\n';
        for (unsigned i = element.children.length; i > 0; --i) {
          pending.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
        }
        break;
      }
      default:  // document, comments
        break;
    }
  }
  return out;
}

}  // namespace kestrel::session
