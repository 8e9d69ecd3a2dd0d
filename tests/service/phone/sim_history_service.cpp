/*
 * Builds two inline history blobs, one of push names and one of a recent conversation with a poll,
 * and sends them from the own phone to a companion. SendHistoryNow announces both in order through
 * one SimWriter and the router. SendHistoryAfterLinking wraps it in a background task that reads
 * the router's transcript to find the right moment after each linking.
 */
#include "tests/service/phone/sim_history_service.h"

#include "base/task_group.h"
#include "tests/service/phone/sim_history.h"
#include "tests/service/phone/sim_messages.h"

namespace kestrel::sim {

namespace {

WAWebProtobufsHistorySync::HistorySync NamesBlob(const std::vector<std::shared_ptr<SimContact>>& contacts) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& c : contacts) names.emplace_back(c->jid().String(), c->push_name());
  // Appended after the contacts' own names, so a companion that shows this name can have learned
  // it from the history blob alone.
  names.emplace_back(std::string(kHistoryOnlyJID), std::string(kHistoryOnlyName));
  return PushNameBlob(names);
}

WAWebProtobufsHistorySync::HistorySync RecentBlob(const SimContact& author) {
  WAWebProtobufsHistorySync::HistorySync blob;
  blob.set_synctype(kHistorySyncTypeRecent);
  WAWebProtobufsE2E::Message poll;
  auto* creation = poll.mutable_pollcreationmessagev3();
  creation->set_name(std::string(kHistoryPollName));
  creation->add_options()->set_optionname("Pizza");
  creation->add_options()->set_optionname("Soup");
  creation->set_selectableoptionscount(1);
  *blob.add_conversations() =
      ConversationWithSecret(author.jid().String(), std::string(kHistoryPollID), poll, HistoryPollSecret(), 1700000000);
  return blob;
}

}  // namespace

std::string HistoryPollSecret() { return std::string(32, '\x5c'); }

// Stops at the first stanza that cannot be written or pushed, so after an error the names may
// already be out while the poll is not.
Status SendHistoryNow(NodeRouter& router, PreKeyServer& prekeys, SimContact& own_phone, const types::JID& companion,
                      const std::vector<std::shared_ptr<SimContact>>& contacts) {
  if (contacts.empty()) return Fail(Error::New("no contacts to send the history of"));
  SimWriter writer(prekeys, companion);
  // The first contact is the author of the poll conversation, hence the check for an empty list
  // above.
  for (const auto& blob : {NamesBlob(contacts), RecentBlob(*contacts.front())}) {
    auto stanza = writer.Direct(own_phone, SimHistory::Announce(SimHistory::Inline(blob)));
    if (!stanza) return Fail(stanza.error());
    if (auto st = router.Push(*stanza); !st) return st;
  }
  return Ok();
}

void SendHistoryAfterLinking(NodeRouter& router, TaskGroup& tasks, PreKeyServer& prekeys,
                             std::shared_ptr<SimContact> own_phone, types::JID companion,
                             std::vector<std::shared_ptr<SimContact>> contacts) {
  if (!own_phone || contacts.empty()) return;
  tasks.Go("history after linking", [&router, &prekeys, own_phone, companion, contacts](const Context& ctx) {
    const NodeMatch signed_in{"iq", "", "result", "pair-device-sign"};
    const NodeMatch logged_in{"iq", "passive", "set"};
    for (size_t linking = 1;; ++linking) {
      if (!router.transcript().WaitFor(ctx, Direction::kFromClient, signed_in, linking)) return;
      // Logins are counted once the sign answer is seen, and the wait is for one more: with 1
      // login in the transcript it waits for the 2nd, so an earlier login does not trigger the
      // sending.
      const size_t logins = router.transcript().Matching(Direction::kFromClient, logged_in).size();
      if (!router.transcript().WaitFor(ctx, Direction::kFromClient, logged_in, logins + 1)) return;
      (void)SendHistoryNow(router, prekeys, *own_phone, companion, contacts);
    }
  });
}

}  // namespace kestrel::sim
