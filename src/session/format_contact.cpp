#include "session/format_contact.h"

#include <cctype>
#include <vector>

namespace kestrel::session {

namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string CardKey(std::string_view raw) {
  raw = raw.substr(0, raw.find(';'));
  if (const size_t dot = raw.rfind('.'); dot != std::string_view::npos) raw.remove_prefix(dot + 1);
  std::string key(raw);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

std::string format_contact(std::string_view display_name, std::string_view vcard) {
  // The card's FN only names a contact that came without a display name.
  std::string name(display_name);
  std::vector<std::string> numbers;
  size_t start = 0;
  while (start <= vcard.size()) {
    size_t end = vcard.find('\n', start);
    if (end == std::string_view::npos) end = vcard.size();
    std::string_view line = vcard.substr(start, end - start);
    // CR LF line ends count as LF.
    if (!line.empty() && line.back() == '\r' && end < vcard.size()) line.remove_suffix(1);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = CardKey(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "FN" && name.empty()) {
      name = value;
    } else if (key == "TEL" && !value.empty()) {
      numbers.emplace_back(value);
    }
  }
  std::string out = "[CONTACT] " + (name.empty() ? std::string("unnamed contact") : name);
  for (const auto& n : numbers) out += "\n" + n;
  return out;
}

}  // namespace kestrel::session
