/*
 * Checks reactions, edits and deletions sent by the client, and words a contact's answer to an
 * edit. ChangeOf sorts a message into one kind, and the later steps branch on that kind; other
 * content yields no problems and no answer. One check reads the stanza's attributes and encs. The
 * other turns the decrypted content into field-number paths and compares them with the exact list
 * Expected builds, then looks at the key's values. Both return problems as text, an empty list
 * meaning a pass. SeenMessages is the only state here, and its mutex guards it.
 */
#include "tests/service/phone/sim_edit_checks.h"

#include <algorithm>

#include "protocol/core/types/jid.h"
#include "tests/service/node/node_match.h"
#include "tests/service/phone/sim_fields.h"

namespace kestrel::sim {

namespace {

using binary::Node;
using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

enum class Change { kNone, kReaction, kEdit, kDeletion };

// Goes by which wrapper is set, reaction first, then edit, so an edit wrapper around a wrong
// protocol message still counts as an edit and is faulted later. A protocol message counts as a
// deletion only with a key, which keeps other protocol messages out.
Change ChangeOf(const Message& m) {
  if (m.has_reactionmessage()) return Change::kReaction;
  if (m.has_editedmessage()) return Change::kEdit;
  // A deletion without its type set is still one, and a faulty one.
  if (m.has_protocolmessage() && m.protocolmessage().has_key() &&
      m.protocolmessage().type() == ProtocolMessage::REVOKE) {
    return Change::kDeletion;
  }
  return Change::kNone;
}

// The paths a change may carry, in field order, given where its key lies; a sender may add a message secret (35).
std::vector<std::string> Expected(const Message& m, Change change, const std::string& key, bool participant) {
  std::vector<std::string> paths;
  auto add_key = [&] {
    // The empty suffix adds the key record itself, which comes before its chat, from-me and id
    // fields.
    for (const char* field : {"", ".1", ".2", ".3"}) paths.push_back(key + field);
    if (participant) paths.push_back(key + ".4");
  };
  switch (change) {
    case Change::kReaction:
      paths.push_back("46");
      add_key();
      paths.insert(paths.end(), {"46.2", "46.4"});
      break;
    case Change::kEdit: {
      paths.insert(paths.end(), {"58", "58.1", "58.1.12"});
      add_key();
      paths.insert(paths.end(), {"58.1.12.2", "58.1.12.14"});
      const Message& edited = m.editedmessage().message().protocolmessage().editedmessage();
      // The new text may come as extended text (6.1) or as a plain conversation (1). The extended
      // form is listed with its text alone, so a context info left in the edit shows up as an
      // extra path.
      if (edited.has_extendedtextmessage()) {
        paths.insert(paths.end(), {"58.1.12.14.6", "58.1.12.14.6.1"});
      } else {
        paths.push_back("58.1.12.14.1");
      }
      paths.push_back("58.1.12.15");
      break;
    }
    case Change::kDeletion:
      paths.push_back("12");
      add_key();
      paths.push_back("12.2");
      break;
    case Change::kNone:
      break;
  }
  return paths;
}

// Returns a reference into m, so m must outlive it. An unset record on the way reads as protobuf's
// default instance, which gives an empty key.
const WACommon::MessageKey& KeyOf(const Message& m, Change change) {
  if (change == Change::kReaction) return m.reactionmessage().key();
  if (change == Change::kEdit) return m.editedmessage().message().protocolmessage().key();
  return m.protocolmessage().key();
}

// Text that does not parse comes back as it is, so it is then compared literally with the allowed
// chats.
std::string NonAD(const std::string& text) {
  auto jid = types::ParseJID(text);
  return jid ? jid->ToNonAD().String() : text;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool IsMessageChange(const Message& content) { return ChangeOf(content) != Change::kNone; }

std::vector<std::string> ChangeStanzaProblems(const Node& stanza, const Message& content) {
  const Change change = ChangeOf(content);
  if (change == Change::kNone) return {};
  std::vector<std::string> problems;
  // Edits and deletions travel as "text"; only a reaction has a type of its own.
  const std::string want_type = change == Change::kReaction ? "reaction" : "text";
  std::string want_edit;
  if (change == Change::kEdit) want_edit = "1";
  // A reaction with empty text withdraws an earlier one and is marked "7" like a deletion. An
  // empty want_edit means that the attribute must be absent.
  if (change == Change::kDeletion || (change == Change::kReaction && content.reactionmessage().text().empty())) {
    want_edit = "7";
  }
  if (AttrText(stanza, "type") != want_type) {
    problems.push_back("stanza type \"" + AttrText(stanza, "type") + "\", want \"" + want_type + "\"");
  }
  const bool has_edit = stanza.Attrs.count("edit") != 0;
  // Presence is compared as well as the value, since AttrText gives "" for a missing attribute and
  // edit="" would otherwise pass as absent.
  if (has_edit != !want_edit.empty() || AttrText(stanza, "edit") != want_edit) {
    problems.push_back("stanza edit \"" + (has_edit ? AttrText(stanza, "edit") : std::string("absent")) +
                       "\", want \"" + (want_edit.empty() ? std::string("absent") : want_edit) + "\"");
  }
  size_t per_device = 0;
  for (const Node& child : stanza.GetChildren()) {
    if (child.Tag == "enc" && AttrText(child, "type") == "skmsg" && child.Attrs.count("decrypt-fail") != 0) {
      problems.push_back("the sender-key enc carries decrypt-fail");
    }
    if (child.Tag != "participants") continue;
    for (const Node& to : child.GetChildrenByTag("to")) {
      for (const Node& enc : to.GetChildrenByTag("enc")) {
        // Counts only encs under participants/to. A sender-key enc directly under the stanza does
        // not count, so a group stanza with nothing else still gets "no per-device enc".
        ++per_device;
        if (AttrText(enc, "decrypt-fail") != "hide") {
          problems.push_back("the enc for " + AttrText(to, "jid") + " has decrypt-fail \"" +
                             AttrText(enc, "decrypt-fail") + "\", want \"hide\"");
        }
      }
    }
  }
  if (per_device == 0) problems.push_back("no per-device enc");
  return problems;
}

std::vector<std::string> ChangeContentProblems(const Message& content, const KeyChat& chat) {
  const Change change = ChangeOf(content);
  if (change == Change::kNone) return {};
  std::vector<std::string> problems;
  if (change == Change::kEdit) {
    const auto& inner = content.editedmessage().message();
    if (!inner.has_protocolmessage() || inner.protocolmessage().type() != ProtocolMessage::MESSAGE_EDIT) {
      // The paths and the key rules below assume an edit, so they would only add noise here.
      problems.push_back("an edit whose protocol message (58.1.12) is not of type MESSAGE_EDIT (14)");
      return problems;
    }
  }
  const std::string key_path = change == Change::kReaction ? "46.1" : change == Change::kEdit ? "58.1.12.1" : "12.1";
  const auto& key = KeyOf(content, change);
  // Keys of the client's own messages never name a participant; others' do in groups.
  const bool participant = chat.in_group && !key.fromme();
  std::vector<std::string> got;
  FieldPaths(content, "", got);
  // Drops 35 and what lies below it; the dot in the prefix keeps a field such as 350 in the list.
  std::erase_if(got, [](const std::string& p) { return p == "35" || p.rfind("35.", 0) == 0; });
  const auto want = Expected(content, change, key_path, participant);
  // An exact comparison, so a missing, an extra and an unknown field (ending in "?") all fail.
  // Problems after this one can still be added.
  if (got != want) problems.push_back("fields " + Joined(got, " ") + ", want " + Joined(want, " "));
  // A reaction may point at anyone's message, but only the sender's own can be edited or deleted.
  if (change != Change::kReaction && !key.fromme()) problems.push_back("the key (" + key_path + ") is not from me");
  if (!Contains(chat.chats, NonAD(key.remotejid()))) {
    problems.push_back("the key's chat " + key.remotejid() + " is not this conversation");
  }
  if (key.id().empty()) problems.push_back("the key has no id");
  if (participant) {
    auto who = types::ParseJID(key.participant());
    // The participant must parse, carry no device part and not be the client's own account.
    if (!who || who->ToNonAD() != *who || Contains(chat.own, who->String())) {
      problems.push_back("the key's participant \"" + key.participant() + "\" is no other member");
    }
  }
  return problems;
}

void SeenMessages::Saw(const std::string& owner, const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  // A resend of a known id changes nothing, so order_ and ids_ hold the same ids and an id keeps
  // its first place in the queue.
  if (!ids_[owner].insert(id).second) return;
  auto& order = order_[owner];
  order.push_back(id);
  // The 1001st different id pushes out the first, and an edit of that first message then gets no
  // answer.
  if (order.size() > kKept) {
    ids_[owner].erase(order.front());
    order.pop_front();
  }
}

// Looks the edited message up by the id in the edit's key, under this owner only. An unknown owner
// or id gives none.
std::optional<std::string> SeenMessages::EchoOfEdit(const std::string& owner, const Message& content) const {
  if (ChangeOf(content) != Change::kEdit) return std::nullopt;
  const auto& protocol = content.editedmessage().message().protocolmessage();
  const Message& edited = protocol.editedmessage();
  const std::string& text =
      edited.has_extendedtextmessage() ? edited.extendedtextmessage().text() : edited.conversation();
  std::lock_guard<std::mutex> g(mu_);
  auto it = ids_.find(owner);
  if (it == ids_.end() || it->second.count(protocol.key().id()) == 0) return std::nullopt;
  return "echo: edited to " + text;
}

}  // namespace kestrel::sim
