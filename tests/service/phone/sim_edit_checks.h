// Reactions, edits and deletions that the client sends, as the contacts check them: the content by field number
// (the key's fields, from-me and participant included), the stanza's type and edit attributes, and "decrypt-fail"
// on every per-device enc but never on a group's sender-key enc. A contact answers an edit of a message it got
// with "echo: edited to TEXT".
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/core/binary/node.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

// A reaction, an edit or a deletion: content that changes another message.
bool IsMessageChange(const WAWebProtobufsE2E::Message& content);

// The addresses a key may name as its chat: the contact's (phone number and LID) or the group's.
struct KeyChat {
  std::vector<std::string> chats;
  bool in_group = false;
  std::vector<std::string> own;  // the client's own account, which is never a participant in a key
};

// The stanza's faults for such content; none for other content.
std::vector<std::string> ChangeStanzaProblems(const binary::Node& stanza, const WAWebProtobufsE2E::Message& content);
// The content's faults as one contact decrypted it; none for other content.
std::vector<std::string> ChangeContentProblems(const WAWebProtobufsE2E::Message& content, const KeyChat& chat);

// The ids of what each contact got from the client, for the answers to later edits. Thread-safe.
class SeenMessages {
 public:
  void Saw(const std::string& owner, const std::string& id);
  // "echo: edited to TEXT" for an edit of a message this contact got; none otherwise.
  std::optional<std::string> EchoOfEdit(const std::string& owner, const WAWebProtobufsE2E::Message& content) const;

 private:
  static constexpr size_t kKept = 1000;  // per contact, oldest forgotten first
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::string>> order_;
  std::map<std::string, std::set<std::string>> ids_;
};

}  // namespace kestrel::sim
