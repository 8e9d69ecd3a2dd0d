#include "session/file_names.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kestrel::session {

namespace {

using ExtensionTable = std::map<std::string, std::set<std::string>>;

constexpr const char* kMimeTables[] = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                       "/etc/httpd/conf/mime.types"};
// A MIME table is a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxTableLine = 4096;
constexpr size_t kMaxTableLines = 100000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type without parameters, lower case; empty when it is not of the form type/subtype.
std::string MediaType(std::string_view text) {
  text = text.substr(0, text.find(';'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  const size_t slash = text.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == text.size()) return {};
  return Lower(text);
}

void ReadTable(const char* path, ExtensionTable& table) {
  std::ifstream in(path);
  std::string line;
  for (size_t n = 0; n < kMaxTableLines && std::getline(in, line); ++n) {
    if (static_cast<std::streamsize>(line.size()) > kMaxTableLine) continue;
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    type = MediaType(type);
    if (type.empty()) continue;
    while (fields >> ext) table[type].insert("." + Lower(ext));
  }
}

const ExtensionTable& Table() {
  static const ExtensionTable table = [] {
    ExtensionTable t = {
        {"application/json", {".json"}}, {"application/pdf", {".pdf"}},    {"application/wasm", {".wasm"}},
        {"image/avif", {".avif"}},       {"image/gif", {".gif"}},          {"image/jpeg", {".jpeg", ".jpg"}},
        {"image/png", {".png"}},         {"image/svg+xml", {".svg"}},      {"image/webp", {".webp"}},
        {"text/css", {".css"}},          {"text/html", {".htm", ".html"}}, {"text/javascript", {".js", ".mjs"}},
        {"text/xml", {".xml"}},
    };
    for (const char* path : kMimeTables) ReadTable(path, t);
    return t;
  }();
  return table;
}

}  // namespace

std::string extension_from_mimetype(const std::optional<std::string>& mimetype) {
  if (!mimetype) return ".data";
  if (*mimetype == "image/jpeg") return ".jpg";
  if (*mimetype == "image/png") return ".png";
  if (*mimetype == "video/mp4") return ".mp4";
  const std::string type = MediaType(*mimetype);
  if (type.empty()) return ".data";
  const auto& table = Table();
  const auto it = table.find(type);
  if (it == table.end() || it->second.empty()) return ".data";
  return *it->second.begin();
}

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/':
      case '<':
      case '>':
      case ':':
      case '|':
      case '?':
      case '*':
      case '\\':
      case '"':
      case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (out == "." || out == "..") return "_";
  return out;
}

}  // namespace kestrel::session
