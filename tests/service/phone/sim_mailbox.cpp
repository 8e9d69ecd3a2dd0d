/*
 * Keeps the stanzas pushed to a companion and judges from the router's transcript which of them
 * the client has answered. Deliver fills the kept list, Settled compares a stanza with the
 * client's acks and receipts, and Pending and RedeliverPending build on that. The check functions
 * collect every mismatch as text instead of stopping at the first.
 */
#include "tests/service/phone/sim_mailbox.h"

#include "base/format.h"

namespace kestrel::sim {

namespace {

// An attribute in its text form; empty when absent.
std::string Text(const binary::Node& node, std::string_view key) { return AttrText(node, key); }

bool Has(const binary::Node& node, std::string_view key) { return node.Attrs.find(key) != node.Attrs.end(); }

// An empty want means the attribute must be absent, so one that is present with an empty value is
// reported too. A missing attribute that was wanted shows up as an empty string in the problem
// text.
void Expect(std::vector<std::string>& problems, const binary::Node& got, std::string_view key,
            const std::string& want) {
  if (want.empty()) {
    if (Has(got, key)) problems.push_back(Sprintf("%s: unexpected %q", key, Text(got, key)));
  } else if (Text(got, key) != want) {
    problems.push_back(Sprintf("%s: %q, want %q", key, Text(got, key), want));
  }
}

}  // namespace

std::vector<binary::Node> ClientNodesFor(NodeRouter& router, const std::string& tag, const binary::Node& stanza) {
  std::vector<binary::Node> out;
  const std::string id = Text(stanza, "id");
  for (const auto& e : router.transcript().Matching(Direction::kFromClient, NodeMatch{tag})) {
    if (Text(e.node, "id") == id) out.push_back(e.node);
  }
  return out;
}

// An ack settles a stanza when its class is the stanza's tag, even if it carries an error. A
// receipt settles it unless its type is retry, which asks for the message again; a receipt without
// a type therefore counts.
bool SimMailbox::Settled(const binary::Node& stanza) const {
  for (const auto& ack : ClientNodesFor(router_, "ack", stanza)) {
    if (Text(ack, "class") == stanza.Tag) return true;
  }
  for (const auto& receipt : ClientNodesFor(router_, "receipt", stanza)) {
    if (Text(receipt, "type") != "retry") return true;
  }
  return false;
}

// Kept before the push, so a stanza whose push fails still counts as pending. The lock is released
// before the router is called.
Status SimMailbox::Deliver(const binary::Node& stanza) {
  {
    std::lock_guard<std::mutex> g(mu_);
    kept_.push_back(stanza);
  }
  return router_.Push(stanza);
}

// Settled stanzas are filtered out of a copy and stay in kept_, so each call judges the whole list
// afresh. The transcript is searched without holding mu_.
std::vector<binary::Node> SimMailbox::Pending() const {
  std::vector<binary::Node> kept;
  {
    std::lock_guard<std::mutex> g(mu_);
    kept = kept_;
  }
  std::vector<binary::Node> out;
  for (auto& s : kept) {
    if (!Settled(s)) out.push_back(std::move(s));
  }
  return out;
}

// A failed push ends the round with an error, though the stanzas before it have gone out again.
Result<size_t> SimMailbox::RedeliverPending() {
  auto pending = Pending();
  for (const auto& s : pending) {
    if (auto st = router_.Push(s); !st) return Fail(st.error());
  }
  return pending.size();
}

void SimMailbox::RedeliverAtLogin(std::shared_ptr<SimMailbox> mailbox, TaskGroup& tasks) {
  tasks.Go("offline queue", [mailbox](const Context& ctx) {
    // Starts at 2 because nothing is left over from an earlier session at the first login. The
    // task shares ownership of the mailbox and ends when a wait yields nothing.
    for (size_t login = 2;; ++login) {
      auto seen =
          mailbox->router_.transcript().WaitFor(ctx, Direction::kFromClient, NodeMatch{"iq", "passive", "set"}, login);
      if (!seen) return;
      (void)mailbox->RedeliverPending();
    }
  });
}

std::vector<std::string> CheckAck(const binary::Node& ack, const binary::Node& stanza, int code) {
  std::vector<std::string> problems;
  if (ack.Tag != "ack") problems.push_back("tag " + ack.Tag);
  Expect(problems, ack, "class", stanza.Tag);
  Expect(problems, ack, "id", Text(stanza, "id"));
  Expect(problems, ack, "to", Text(stanza, "from"));
  Expect(problems, ack, "participant", Text(stanza, "participant"));
  Expect(problems, ack, "recipient", Text(stanza, "recipient"));
  // A message's ack must carry no type even though the message has one; for other stanzas the type
  // is echoed.
  Expect(problems, ack, "type", stanza.Tag == "message" ? std::string() : Text(stanza, "type"));
  Expect(problems, ack, "error", code == 0 ? std::string() : std::to_string(code));
  return problems;
}

std::vector<std::string> CheckDeliveryReceipt(const binary::Node& receipt, const binary::Node& stanza,
                                              const std::string& type) {
  std::vector<std::string> problems;
  if (receipt.Tag != "receipt") problems.push_back("tag " + receipt.Tag);
  Expect(problems, receipt, "id", Text(stanza, "id"));
  Expect(problems, receipt, "to", Text(stanza, "from"));
  Expect(problems, receipt, "participant", Text(stanza, "participant"));
  Expect(problems, receipt, "recipient", Text(stanza, "recipient"));
  Expect(problems, receipt, "type", type);
  if (receipt.HasContent()) problems.push_back("unexpected content");
  return problems;
}

}  // namespace kestrel::sim
