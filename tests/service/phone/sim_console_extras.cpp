/*
 * Lets a console line act as a simulated contact towards the client, and turns the client's own
 * receipts into log lines. A line is split into a command, a contact name and the remaining text;
 * once the contact is found, a helper builds the stanza and pushes it through the router or the
 * mailbox, and one line with the outcome goes to the stream. The router's transcript is the shared
 * record: it supplies the message id that a contact's receipt refers to, and the log task waits on
 * it for new receipts. Edits and deletions depend on the ids kept in last_written.
 */
#include "tests/service/phone/sim_console_extras.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <sstream>

#include "tests/service/groups/sim_pictures.h"
#include "tests/service/phone/sim_edits.h"
#include "tests/service/phone/sim_messages.h"
#include "tests/service/phone/phone_service.h"
#include "tests/service/phone/sim_receipts.h"

namespace kestrel::sim {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// bytes above 0x7F can be in a plain char.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "Alice Example" gives "alice". With no space in the name, find returns npos and substr keeps the
// whole name.
std::string FirstName(const SimContact& contact) {
  return Lower(contact.push_name().substr(0, contact.push_name().find(' ')));
}

// Whether the address names the contact: its number or the LID the service knows it by, with any device.
bool Names(const std::string& address, const SimContact& contact) {
  auto jid = types::ParseJID(address);
  if (!jid) return false;
  if (jid->User == contact.jid().User && jid->Server == contact.jid().Server) return true;
  // The contact carries a single JID, so its LID comes from the default contact list, found by
  // number. A contact whose number is not listed there matches by its own JID alone.
  for (const SimContactSpec& spec : DefaultSimContacts()) {
    if (spec.number == contact.jid().User && !spec.lid_user.empty() && jid->User == spec.lid_user &&
        jid->Server == types::kHiddenUserServer) {
      return true;
    }
  }
  return false;
}

// The first name is compared without regard to case, the number exactly. The first match in list
// order wins, so of two contacts sharing a first name the later one can be reached only by number.
std::shared_ptr<SimContact> Find(const ConsoleContacts& contacts, const std::string& name) {
  const std::string wanted = Lower(name);
  for (const auto& c : contacts.contacts) {
    if (FirstName(*c) == wanted || c->jid().User == name) return c;
  }
  return nullptr;
}

std::string NowSeconds() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The state word becomes the tag of the empty child node, not an attribute.
Status Typing(NodeRouter& router, const SimContact& contact, const std::string& state) {
  return router.Push(binary::Node{"chatstate", {{"from", contact.jid()}}, binary::Nodes{binary::Node{state, {}, {}}}});
}

// The contact's edit or deletion of the last message it wrote one to one.
Status ChangeLast(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                  const std::shared_ptr<SimContact>& contact, const std::string* new_text) {
  if (contacts.prekeys == nullptr || !contacts.mailbox) return Fail(Error::New("no contacts on this console"));
  if (!router.Current()) return Fail(Error::New("no client connected"));
  auto last = contacts.last_written.find(contact->jid().String());
  if (last == contacts.last_written.end()) return Fail(Errorf("%s has written nothing yet", contact->push_name()));
  const WACommon::MessageKey key = OwnMessageKey(options.device_jid.ToNonAD().String(), last->second);
  SimWriter writer(*contacts.prekeys, options.device_jid);
  // A null new_text selects deletion; otherwise the pointed-to text replaces the message that key
  // names.
  auto stanza = writer.Direct(*contact, new_text != nullptr ? EditMessage(key, *new_text) : RevokeMessage(key));
  if (!stanza) return Fail(stanza.error());
  return contacts.mailbox->Deliver(*stanza);
}

Status NewPicture(NodeRouter& router, ConsoleContacts& contacts, const SimContact& contact, std::string& id) {
  if (contacts.pictures == nullptr) return Fail(Error::New("no picture host on this console"));
  // One counter serves the whole process, so ids do not repeat between contacts. It is incremented
  // before use, which makes the first id "pic-2".
  static std::atomic<int> counter{1};
  id = "pic-" + std::to_string(++counter);
  // The host learns the new picture before the notification goes out, so a client that fetches at
  // once finds the id it was told about.
  contacts.pictures->SetPicture(contact.jid().String(), id);
  binary::Node set{"set", {{"jid", contact.jid()}, {"id", id}}, {}};
  return router.Push(binary::Node{"notification",
                                  {{"from", contact.jid()}, {"type", "picture"}, {"id", NewStanzaID()}, {"t", NowSeconds()}},
                                  binary::Nodes{std::move(set)}});
}

// The id of the last message the client sent the contact.
std::optional<std::string> LastSentTo(NodeRouter& router, const SimContact& contact) {
  const auto sent = router.transcript().Matching(Direction::kFromClient, NodeMatch{"message"});
  // Goes from the newest entry back, so the first match is the latest message. Names also accepts
  // the contact's LID and any device in the "to" address.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (Names(AttrText(it->node, "to"), contact)) return AttrText(it->node, "id");
  }
  return std::nullopt;
}

}  // namespace

// Returning false leaves the line for another handler. Once the command is recognised the result
// is true, even for bad usage, an unknown contact or a failed push, because a message has then
// been printed.
bool HandleExtrasConsoleLine(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                             const std::string& line, std::ostream& out) {
  std::istringstream words(line);
  std::string command, name;
  words >> command >> name;
  static const char* const kCommands[] = {"typing", "paused", "edit", "delete", "picture", "read", "played"};
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  if (!known) return false;
  std::string text;
  // Takes the rest of the line rather than one word, so an edit keeps its inner spaces: "edit
  // alice see you soon" leaves "see you soon" once the leading space is gone.
  std::getline(words, text);
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (name.empty() || (command == "edit" && text.empty())) {
    out << "phone: usage: " << command << (command == "edit" ? " NAME TEXT" : " NAME") << std::endl;
    return true;
  }
  std::shared_ptr<SimContact> contact = Find(contacts, name);
  if (!contact) {
    out << "phone: no contact \"" << name << "\"" << std::endl;
    return true;
  }
  Status st;
  std::string done;
  if (command == "typing" || command == "paused") {
    st = Typing(router, *contact, command == "typing" ? "composing" : "paused");
    done = name + (command == "typing" ? " is typing" : " stopped typing");
  } else if (command == "edit" || command == "delete") {
    st = ChangeLast(router, options, contacts, contact, command == "edit" ? &text : nullptr);
    done = name + (command == "edit" ? " edited " : " deleted ") + contacts.last_written[contact->jid().String()];
  } else if (command == "picture") {
    std::string id;
    st = NewPicture(router, contacts, *contact, id);
    done = name + " set the picture " + id;
  } else {
    auto id = LastSentTo(router, *contact);
    if (!id) {
      st = Fail(Errorf("the client has sent %s nothing yet", contact->push_name()));
    } else {
      ReceiptSpec receipt;
      receipt.from = contact->jid();
      receipt.ids = {*id};
      // The command words "read" and "played" are themselves the receipt types.
      receipt.type = command;
      st = router.Push(ReceiptStanza(receipt));
      done = name + " " + command + " " + *id;
    }
  }
  // The success text was built before the status was looked at; it is printed only when st is
  // good, and the error message takes its place otherwise.
  out << "phone: " << (st ? done : st.error().Message()) << std::endl;
  return true;
}

std::string DescribeClientReceipt(const binary::Node& receipt, const std::vector<std::shared_ptr<SimContact>>& contacts) {
  const std::string to = AttrText(receipt, "to");
  // Starts as the raw address, so a receipt to somebody outside the contact list still gets a
  // readable line.
  std::string who = to;
  for (const auto& c : contacts) {
    if (Names(to, *c)) who = FirstName(*c);
  }
  const std::string participant = AttrText(receipt, "participant");
  // In a group "to" is the group, so the person comes from the participant. If no contact matches
  // the participant, who keeps the value found from "to".
  if (!participant.empty()) {
    for (const auto& c : contacts) {
      if (Names(participant, *c)) who = FirstName(*c) + " in " + to;
    }
  }
  std::string type = AttrText(receipt, "type");
  if (type.empty()) type = "delivered";
  std::string ids = AttrText(receipt, "id");
  // The id attribute holds the first message id and the list children hold the rest: id 3EB0A with
  // one item 3EB0B becomes "3EB0A 3EB0B".
  if (const binary::Node* list = receipt.FindChildByTag({"list"})) {
    for (const binary::Node& item : list->GetChildren()) ids += " " + AttrText(item, "id");
  }
  return "phone: " + who + " " + type + " " + ids;
}

void LogClientReceipts(NodeRouter& router, std::vector<std::shared_ptr<SimContact>> contacts, TaskGroup& tasks,
                       std::ostream& out) {
  // The task owns its copy of the contact list, but router and out are captured by reference and
  // must outlive it.
  tasks.Go("receipt log", [&router, contacts = std::move(contacts), &out](const Context& ctx) {
    // Waits until the transcript holds n receipts, then prints the one at index n - 1. Receipts
    // recorded before the task started are therefore printed too, and several arriving together
    // still get a line each.
    for (size_t n = 1;; ++n) {
      auto seen = router.transcript().WaitFor(ctx, Direction::kFromClient, NodeMatch{"receipt"}, n);
      // Fewer than n receipts means the wait ended without a new one, such as when the context is
      // cancelled, so the task finishes.
      if (!seen || seen->size() < n) return;
      out << DescribeClientReceipt((*seen)[n - 1].node, contacts) << std::endl;
    }
  });
}

}  // namespace kestrel::sim
