/*
 * Turns a template into a path or link in two steps whose order matters. The time conversions run
 * first, on the template alone, so a "%" in a file name or title is never taken for one. Then the
 * variables are filled in from values already made fit to be single path components. $home and
 * $purple are left as they are, since they are directories and need their slashes.
 */
#include "host/attachment_template.h"

#include <string.h>
#include <time.h>

#include <span>
#include <string>

namespace {

constexpr size_t kMaxFilledLength = 64 * 1024;

// If the local time cannot be worked out, the conversions stay in the text and the variables are
// still filled.
std::string FormatTime(const char* path_template, time_t timestamp) {
  struct tm local;
  if (localtime_r(&timestamp, &local) == nullptr) return path_template;
  // strftime tells an empty result from a short buffer only by growing the buffer.
  for (size_t size = strlen(path_template) * 4 + 64; size <= kMaxFilledLength; size *= 2) {
    std::string out(size, '\0');
    size_t length = strftime(out.data(), out.size(), path_template, &local);
    if (length > 0) {
      out.resize(length);
      return out;
    }
  }
  return {};
}

// "../a" becomes ".._a" and ".." becomes "__". The dot check follows the slash loop and covers the
// whole value, so dots within a name stay.
std::string SafeComponent(const char* value) {
  if (value == nullptr) return {};
  std::string out(value);
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

// Each variable is replaced where it stands in the text; values are copied as they are, never scanned again.
std::string ReplaceVariables(const std::string& text, std::span<const std::pair<const char*, std::string>> variables) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t dollar = text.find('$', at);
    if (dollar == std::string::npos) break;
    out.append(text, at, dollar - at);
    at = dollar;
    bool replaced = false;
    for (const auto& [variable, value] : variables) {
      const size_t length = strlen(variable);
      // The match needs no word end: "$hashes" gives the hash followed by "es". No variable begins
      // with another's full name, so their order does not matter.
      if (text.compare(at, length, variable) == 0) {
        out += value;
        at += length;
        replaced = true;
        break;
      }
    }
    // An unknown "$" is kept as text and the search goes on behind it, so "$$hash" gives "$" and
    // the hash. Moving on by one also keeps the loop from standing still.
    if (!replaced) out += text[at++];
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

char* lark_attachment_fill_template(const char* path_template, time_t timestamp, const char* hash,
                                    const char* file_name, const char* extension, const char* remote,
                                    const char* sender, const char* title, const char* name, const char* message_id,
                                    PurpleMessageFlags direction) {
  if (path_template == nullptr) return g_strdup("");
  std::string filled = FormatTime(path_template, timestamp);
  std::string remote_value = SafeComponent(remote);
  std::string sender_value = SafeComponent(sender);
  // A direct chat would otherwise repeat the address: "$remote/$sender" gives "123/" and not
  // "123/123".
  if (sender_value == remote_value) sender_value.clear();
  const char* direction_value = "";
  if ((direction & PURPLE_MESSAGE_SEND) != 0) {
    direction_value = "sent";
  } else if ((direction & PURPLE_MESSAGE_RECV) != 0) {
    direction_value = "received";
  }
  const std::pair<const char*, std::string> variables[] = {
      {"$home", purple_home_dir() != nullptr ? purple_home_dir() : ""},
      {"$purple", purple_user_dir() != nullptr ? purple_user_dir() : ""},
      {"$hash", SafeComponent(hash)},
      {"$direction", direction_value},
      {"$remote", remote_value},
      {"$sender", sender_value},
      {"$name", SafeComponent(name)},
      {"$title", SafeComponent(title)},
      {"$messageid", SafeComponent(message_id)},
      {"$extension", SafeComponent(extension)},
      {"$filename", SafeComponent(file_name)},
  };
  return g_strdup(ReplaceVariables(filled, variables).c_str());
}
