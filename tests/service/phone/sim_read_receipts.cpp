/*
 * Turns the receipt nodes a client sent into flat records and notes broken rules in each record
 * rather than rejecting it. ReadReceiptsFrom picks the read and read-self receipts from the
 * transcript, Parse fills a record from the attributes and judges them, and CheckList then appends
 * the ids of the nested list. A malformed receipt is still returned, so callers have to look at
 * the problems as well as the fields. The time check uses the system clock, so parsing has to
 * follow sending within minutes.
 */
#include "tests/service/phone/sim_read_receipts.h"

#include <charconv>
#include <chrono>
#include <set>

#include "base/format.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_match.h"

namespace kestrel::sim {

namespace {

// Chats whose receipts carry no participant.
bool UserServer(std::string_view server) {
  return server == types::kDefaultUserServer || server == types::kHiddenUserServer || server == types::kMessengerServer;
}

// Close enough to the service's clock to be the time of sending.
bool NowInSeconds(const std::string& t) {
  int64_t seconds = 0;
  // The end pointer must reach the end of the text, so "1700000000x" fails just as an overflowing
  // number does.
  auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  if (err != std::errc() || end != t.data() + t.size() || t.empty()) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both bounds are exclusive: with now at 1000, 701 to 1299 pass, while 700 and 1300 fail.
  return seconds > now - 300 && seconds < now + 300;
}

void CheckList(const binary::Node& receipt, SimReadReceipt& out) {
  if (!receipt.HasContent()) return;
  const auto& children = receipt.GetChildren();
  if (children.size() != 1 || children[0].Tag != "list") {
    out.problems.push_back("content other than one list");
    return;
  }
  const binary::Node& list = children[0];
  if (!list.Attrs.empty()) out.problems.push_back("list with attributes");
  for (const auto& item : list.GetChildren()) {
    if (item.Tag != "item") {
      out.problems.push_back("list child " + item.Tag);
      continue;
    }
    const std::string id = AttrText(item, "id");
    if (id.empty() || item.Attrs.size() != 1) out.problems.push_back("item attributes other than one id");
    if (item.HasContent()) out.problems.push_back("item with content");
    // A bad id is recorded too, even when empty, so after parsing ids holds exactly list_items + 1
    // entries.
    out.ids.push_back(id);
    ++out.list_items;
  }
  // Also reached when no child was an item; this then comes on top of the problem noted for each
  // wrong child.
  if (out.list_items == 0) out.problems.push_back("empty list");
}

SimReadReceipt Parse(const binary::Node& node) {
  SimReadReceipt out;
  out.type = AttrText(node, "type");
  out.to = AttrText(node, "to");
  out.participant = AttrText(node, "participant");
  out.t = AttrText(node, "t");
  const std::string id = AttrText(node, "id");
  if (id.empty()) out.problems.push_back("no id");
  // Pushed even when empty, so the first entry is the receipt's own id and the list's ids follow
  // it.
  out.ids.push_back(id);
  static const std::set<std::string, std::less<>> kAllowed = {"id", "type", "to", "t", "participant"};
  for (const auto& [key, value] : node.Attrs) {
    if (!kAllowed.contains(key)) out.problems.push_back("unexpected attribute " + key);
  }
  // The chat's server decides whether a participant is forbidden or required. If the chat itself
  // is unusable, neither rule can be chosen and the participant is not judged. For a user chat the
  // mere presence of the attribute counts, even with an empty value.
  auto chat = types::ParseJID(out.to);
  if (!chat || chat->User.empty()) {
    out.problems.push_back(Sprintf("to: %q is not a chat", out.to));
  } else if (UserServer(chat->Server) && node.Attrs.contains("participant")) {
    out.problems.push_back("participant in a one-to-one chat");
  } else if (!UserServer(chat->Server)) {
    auto participant = types::ParseJID(out.participant);
    if (!participant || participant->User.empty()) {
      out.problems.push_back(Sprintf("participant: %q, want the sender", out.participant));
    } else if (participant->Device != 0 || participant->RawAgent != 0) {
      out.problems.push_back("participant with device or agent: " + out.participant);
    }
  }
  if (!NowInSeconds(out.t)) out.problems.push_back(Sprintf("t: %q is not the time of sending", out.t));
  CheckList(node, out);
  return out;
}

}  // namespace

std::vector<SimReadReceipt> ReadReceiptsFrom(const Transcript& transcript) {
  std::vector<SimReadReceipt> out;
  for (const auto& entry : transcript.Matching(Direction::kFromClient, NodeMatch{"receipt"})) {
    const std::string type = AttrText(entry.node, "type");
    if (type == "read" || type == "read-self") out.push_back(Parse(entry.node));
  }
  return out;
}

std::string FormatReadReceipt(const SimReadReceipt& receipt) {
  std::string ids;
  // Ids A, B and C become "A,B,C", and the count at the end of the line is then 2, as A is not a
  // list item.
  for (const auto& id : receipt.ids) ids += (ids.empty() ? "" : ",") + id;
  return Sprintf("%s|%s|%s|%s|%s|%d", receipt.type, receipt.to, receipt.participant, receipt.t, ids,
                 receipt.list_items);
}

}  // namespace kestrel::sim
