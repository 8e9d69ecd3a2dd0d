/*
 * Plays the contacts that a client under test writes to: it acknowledges the client's messages,
 * checks their shape, records what each contact got and lets contacts echo or react. OnMessage
 * takes a stanza from the router, has send_ open it, applies a pending acknowledgement fault and
 * queues the id; one worker thread then waits for the acknowledgement and delivers the answers
 * through the mailbox. The queue, faults, held acknowledgements, polls and records are shared
 * between those threads and the callers under mu_, which must not be held when calling Queue,
 * ReleaseAck or OpenVote, since each locks it itself. HandleEchoLine at the end maps console lines
 * onto the same methods.
 */
#include "tests/service/phone/sim_echo.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "tests/service/phone/sim_edit_checks.h"
#include "tests/service/phone/sim_fields.h"
#include "tests/service/phone/sim_media_in.h"
#include "tests/service/phone/sim_messages.h"
#include "tests/service/sim_crypto.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::sim {

namespace {

using binary::Node;
using WAWebProtobufsE2E::Message;

// Bound on the ids waiting in jobs_. With 64 waiting, Queue turns the next one into a violation
// instead of letting the backlog grow.
constexpr size_t kMaxJobs = 64;
// A held acknowledgement that nobody releases goes out by itself after this time, so a forgotten
// hold can't stall the client for good.
constexpr auto kHoldLimit = std::chrono::seconds(10);
// Limit for each single wait on the transcript in Work. The result of those waits is ignored, so
// when it runs out the worker simply carries on.
constexpr auto kAckWait = std::chrono::seconds(15);
constexpr char kReaction[] = "👍";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, and the bytes
// of a non-ASCII name are negative where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key of a contact in answers_, received_ and votes_ and its owner name in send_. "Alice
// Example" gives "alice"; without a space, find returns npos and substr takes the whole name.
// Contacts therefore need different first words, or they would share their entries.
std::string FirstName(const SimContact& c) { return Lower(c.push_name().substr(0, c.push_name().find(' '))); }

// The shapes an outgoing text or vote may take, by field number. Anything else is a fault of the client.
std::optional<std::string> ContentProblem(const Message& content) {
  // The check works on dotted field numbers, such as 6.17.1 for a field nested two levels down, so
  // it also notices fields that the code below never asks about by name.
  std::vector<std::string> paths;
  FieldPaths(content, "", paths);
  const std::string got = Joined(paths, " ");
  // The conversation is field 1, so a plain text must give exactly the path "1"; a second field
  // makes the joined string longer and fails the comparison.
  if (content.has_conversation()) {
    if (got != "1") return "a plain text carries more than conversation: " + got;
    return std::nullopt;
  }
  if (content.has_extendedtextmessage()) {
    const auto& ctx = content.extendedtextmessage().contextinfo();
    // Parents are listed beside their children because a nested field is looked up by its own path
    // and its parent by another: the text context needs 6 and 6.17 as well as what lies below.
    std::vector<std::string> allowed = {"6", "6.1", "6.17"};
    // The three quote fields become allowed only with a stanza id. A participant or a quoted
    // message without one is then reported by the loop below as a field too many.
    if (ctx.has_stanzaid()) {
      for (const char* p : {"6.17.1", "6.17.2", "6.17.3"}) allowed.push_back(p);
      if (!ctx.has_participant() || !ctx.has_quotedmessage()) return "a reply without participant or quote: " + got;
    }
    if (ctx.has_expiration()) allowed.push_back("6.17.25");
    for (const auto& p : paths) {
      const bool quoted_part = p.rfind("6.17.3.", 0) == 0;
      if (!quoted_part && std::find(allowed.begin(), allowed.end(), p) == allowed.end()) {
        return "an extended text carries field " + p + ": " + got;
      }
    }
    // The loop finds only surplus fields, so the two required ones need a test of their own.
    if (!content.extendedtextmessage().has_text() || !content.extendedtextmessage().has_contextinfo()) {
      return "an extended text without text or context: " + got;
    }
    return std::nullopt;
  }
  if (content.has_pollupdatemessage()) {
    for (const auto& p : paths) {
      // Built once, being static. Only surplus is reported here, for instance a path 50.3; a vote
      // that lacks a part it needs shows up when OpenVote tries to open it.
      static const std::vector<std::string> kAllowed = {"50",     "50.1", "50.1.1", "50.1.2", "50.1.3",
                                                        "50.1.4", "50.2", "50.2.1", "50.2.2", "50.4"};
      if (std::find(kAllowed.begin(), kAllowed.end(), p) == kAllowed.end()) {
        return "a poll vote carries field " + p + ": " + got;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;  // other kinds (files, reactions...) are checked where they are built
}

}  // namespace

SimEcho::SimEcho(NodeRouter& router, PreKeyServer& prekeys, SimEchoOptions options)
    : router_(router),
      prekeys_(prekeys),
      options_(std::move(options)),
      users_(router, "https://127.0.0.1:1/", options_.answer_pictures),
      // The contacts keep one session with the client, under the name they write to it with.
      send_(router, prekeys, options_.companion, options_.companion),
      retry_(router, send_, options_.companion, options_.companion) {
  // The contacts never ask the client for a retry: only their own messages are sent again, and what the client sent
  // that a contact cannot open, or a stanza without participants, stays a violation.
  send_.SetUndecryptableHook(nullptr);
  send_.SetRetryAnswer(nullptr);
  // The own account is known to the user directory under both its phone number and its LID, with
  // device 0 as the phone and the companion's number as the client.
  const std::string own_pn = options_.companion.User;
  SimUser self;
  self.pn = own_pn;
  self.lid = options_.own_lid_user;
  self.devices = {0, static_cast<int>(options_.companion.Device)};
  users_.AddUser(self);
  // The own phone is registered as "self". OnMessage and Answer skip that owner, so copies sent to
  // it are neither recorded nor answered.
  if (options_.own_phone) {
    send_.AddDevice(SimSendDevice{"self",
                                  options_.own_phone,
                                  {types::NewJID(own_pn, types::kDefaultUserServer),
                                   types::NewJID(options_.own_lid_user, types::kHiddenUserServer)},
                                  false});
  }
  std::set<std::string> members{"self"};
  for (const auto& c : options_.contacts) {
    SimUser user;
    user.pn = c.contact->jid().User;
    user.lid = c.lid_user;
    users_.AddUser(user);
    // A contact can be addressed by phone number or by LID, and both names must lead to the same
    // device. A contact without a LID gets only the first.
    std::vector<types::JID> names{c.contact->jid()};
    if (!c.lid_user.empty()) names.push_back(types::NewJID(c.lid_user, types::kHiddenUserServer));
    send_.AddDevice(SimSendDevice{FirstName(*c.contact), c.contact, std::move(names), false});
    members.insert(FirstName(*c.contact));
    answers_[FirstName(*c.contact)] = c.answer;
  }
  // Has to come after the loop, which fills members with the same first names that the devices
  // were registered under.
  if (!options_.group.empty()) send_.SetGroupOwners(options_.group, members);
  // Later rules win: this one stands before the message side's own answer.
  router_.SetAnswer(NodeMatch("message"), [this](const Node& stanza) { return OnMessage(stanza); });
  // Started last, because Work uses send_, the answers and the options set up above.
  worker_ = std::thread([this] { Work(); });
}

// Ends the worker and waits for it; jobs still queued are dropped. The flag is set under mu_ so
// that the worker can't miss it between testing its condition and going to sleep. A later call
// finds the thread no longer joinable and does nothing more.
void SimEcho::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Collects the names under which a message key may refer to the chat and to the client's own
// account, each by phone number and by LID where known. ChangeContentProblems compares against
// them. For an owner that Find doesn't know, the chat list stays empty.
KeyChat SimEcho::KeyChatOf(const std::string& owner, bool in_group) const {
  KeyChat chat;
  chat.in_group = in_group;
  chat.own = {types::NewJID(options_.companion.User, types::kDefaultUserServer).String(),
              types::NewJID(options_.own_lid_user, types::kHiddenUserServer).String()};
  if (in_group) {
    chat.chats = {options_.group};
  } else if (const EchoContact* who = Find(owner)) {
    chat.chats = {who->contact->jid().ToNonAD().String()};
    if (!who->lid_user.empty()) chat.chats.push_back(types::NewJID(who->lid_user, types::kHiddenUserServer).String());
  }
  return chat;
}

// Matches the first name in any letter case, or the phone number exactly: "ALICE" finds "alice",
// but a full "Alice Example" doesn't. The pointer leads into options_.contacts, so that list must
// not be changed while the echo runs.
const EchoContact* SimEcho::Find(const std::string& name) const {
  const std::string wanted = Lower(name);
  for (const auto& c : options_.contacts) {
    if (FirstName(*c.contact) == wanted || c.contact->jid().User == name) return &c;
  }
  return nullptr;
}

// Takes effect for answers not yet begun, since AnswerOne reads the setting when the worker
// reaches the job, not when the message arrives.
bool SimEcho::SetAnswer(const std::string& name, ContactAnswer answer) {
  const EchoContact* found = Find(name);
  if (found == nullptr) return false;
  std::lock_guard<std::mutex> g(mu_);
  answers_[FirstName(*found->contact)] = answer;
  return true;
}

// Arms a fault for one message; a second call before that message replaces the first. The argument
// is milliseconds for kDelay and the error code for kFail, and the other faults ignore it.
void SimEcho::FaultNextAck(AckFault fault, int arg) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
  fault_arg_ = arg;
  // Clears the state left by an earlier message, so that "sent" from before isn't taken for the
  // outcome of this hold.
  if (fault == AckFault::kHold) ack_state_ = "none";
}

// Sends the held acknowledgement and only then lets the contacts answer. Both a caller and the
// worker may get here; the one that takes the acknowledgement under the lock sends it, and the
// other finds none and returns.
void SimEcho::ReleaseAck() {
  std::optional<Node> ack;
  std::string id;
  {
    std::lock_guard<std::mutex> g(mu_);
    ack = std::move(held_ack_);
    // Moving from an optional leaves it engaged, so without the reset the worker would go on
    // seeing a held acknowledgement and send an emptied one.
    held_ack_.reset();
    id = held_id_;
    if (ack) ack_state_ = "sent";
  }
  if (!ack) return;
  (void)router_.Push(*ack);
  Queue(id);
}

std::string SimEcho::AckState() const {
  std::lock_guard<std::mutex> g(mu_);
  return ack_state_;
}

// Returns the acknowledgement to send now, or nothing if it is lost, dropped or sent later. The
// contacts' records are updated here, but their answers are left to the worker.
std::optional<Node> SimEcho::OnMessage(const Node& stanza) {
  AckFault fault;
  int arg;
  {
    std::lock_guard<std::mutex> g(mu_);
    fault = fault_;
    arg = fault_arg_;
    // Cleared on taking, so a fault hits exactly one stanza, even one that send_ then gives no
    // answer to.
    fault_ = AckFault::kNone;
  }
  const std::string id = AttrText(stanza, "id");
  if (fault == AckFault::kLose) {
    // Nothing reaches the contacts; the connection goes as if the service had crashed.
    router_.CloseAbrupt();
    return std::nullopt;
  }
  auto ack = send_.Answer(stanza);
  if (!ack) return std::nullopt;
  if (auto delivered = send_.Delivered(id)) {
    bool stanza_checked = false;
    for (const auto& p : delivered->payloads) {
      // A payload can carry a group message beside a direct one, and the group message is then the
      // content that counts.
      const Message* content = p.group_message ? &*p.group_message : p.message ? &*p.message : nullptr;
      if (content == nullptr || p.owner == "self") continue;
      std::vector<std::string> problems =
          ChangeContentProblems(*content, KeyChatOf(p.owner, p.group_message.has_value()));
      // The stanza is common to all recipients, so its own checks run once, with the first
      // contact's content. Otherwise a group message to three contacts would list the same problem
      // three times.
      if (!stanza_checked) {
        stanza_checked = true;
        for (auto& problem : ChangeStanzaProblems(delivered->node, *content)) problems.push_back(std::move(problem));
      }
      if (auto problem = ContentProblem(*content)) problems.push_back(*problem);
      if (!problems.empty()) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& problem : problems) violations_.push_back(id + " to " + p.owner + ": " + problem);
      }
      // A refused message never reached the contact.
      if (fault != AckFault::kFail) {
        Record(p.owner, *content);
        seen_.Saw(p.owner, id);
      }
    }
  }
  switch (fault) {
    case AckFault::kFail:
      // "ack fail 500" gives error="500" on the acknowledgement. Returning here also bypasses
      // Queue, so no contact answers a refused message.
      ack->Attrs["error"] = std::to_string(arg);
      return ack;
    // The contacts have received and recorded the message, but with Queue bypassed they don't
    // answer it.
    case AckFault::kDrop:
      return std::nullopt;
    case AckFault::kHold:
    case AckFault::kDelay: {
      // Kept for the worker, so that this connection's thread goes on reading what the client sends.
      std::lock_guard<std::mutex> g(mu_);
      held_ack_ = *ack;
      held_id_ = id;
      // With "ack delay 500" the acknowledgement falls due half a second from now; a hold falls
      // due after kHoldLimit unless released sooner.
      held_until_ = std::chrono::steady_clock::now() +
                    (fault == AckFault::kHold ? std::chrono::milliseconds(kHoldLimit) : std::chrono::milliseconds(arg));
      ack_state_ = "waiting";
      // The worker may be asleep without a deadline and has to wake to take up the new one. The
      // message isn't queued here, as ReleaseAck does that once the acknowledgement is out.
      cv_.notify_all();
      return std::nullopt;
    }
    case AckFault::kAfterAnswer: {
      std::lock_guard<std::mutex> g(mu_);
      // Must be stored before Queue below: the worker looks the id up as soon as it takes the job,
      // and finding nothing it would wait for an acknowledgement that isn't coming.
      acks_after_answer_[id] = *ack;
      ack_state_ = "waiting";
      break;
    }
    case AckFault::kNone:
    case AckFault::kLose:
      break;
  }
  Queue(id);
  if (fault == AckFault::kAfterAnswer) return std::nullopt;
  return ack;
}

// Hands a message id to the worker. When the queue is full the id is not kept, so that message
// stays unanswered and a violation says so.
void SimEcho::Queue(const std::string& id) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (jobs_.size() >= kMaxJobs) {
      violations_.push_back(id + ": the contacts' answers are too far behind");
      return;
    }
    jobs_.push_back(id);
  }
  cv_.notify_all();
}

// The worker's loop. Being the only thread that answers, it handles messages in the order they
// were queued. It holds mu_ just to pick the next step and to touch shared fields, never while
// waiting on the transcript or delivering.
void SimEcho::Work() {
  for (;;) {
    std::string id;
    bool release = false;
    {
      std::unique_lock<std::mutex> g(mu_);
      // Reads fields guarded by mu_, so it may be called only with the lock held. The steady clock
      // keeps a due time due even if the system time is set back.
      auto due = [&] { return held_ack_ && std::chrono::steady_clock::now() >= held_until_; };
      // Looping covers spurious wakeups and also an acknowledgement that a caller released
      // meanwhile: held_ack_ is then empty and the wait goes on without a deadline.
      while (!stopping_ && jobs_.empty() && !due()) {
        if (held_ack_) {
          cv_.wait_until(g, held_until_);
        } else {
          cv_.wait(g);
        }
      }
      if (stopping_) return;
      // A due acknowledgement goes before queued answers. If none is due, the loop can have ended
      // only because jobs_ has an entry, so front() below is valid.
      release = due();
      if (!release) {
        id = jobs_.front();
        jobs_.pop_front();
      }
    }
    if (release) {
      ReleaseAck();
      continue;
    }
    auto delivered = send_.Delivered(id);
    if (!delivered) continue;
    std::optional<binary::Node> late_ack;
    {
      std::lock_guard<std::mutex> g(mu_);
      // An entry exists only for a message sent under kAfterAnswer. It is taken out here, so its
      // acknowledgement can't be pushed twice.
      if (auto it = acks_after_answer_.find(id); it != acks_after_answer_.end()) {
        late_ack = std::move(it->second);
        acks_after_answer_.erase(it);
      }
    }
    if (!late_ack) {
      // The answer follows the acknowledgement, as a person answers what has arrived.
      (void)router_.transcript().WaitFor(Direction::kToClient, NodeMatch("ack", "", "", "", id), 1, kAckWait);
      Answer(Job{id, *delivered});
      continue;
    }
    // A contact quicker than the service: the client has handled the answers before it learns the message was sent.
    for (const auto& answer : Answer(Job{id, *delivered})) {
      (void)router_.transcript().WaitFor(Direction::kFromClient, NodeMatch("receipt", "", "", "", answer), 1,
                                         kAckWait);
    }
    (void)router_.Push(*late_ack);
    {
      std::lock_guard<std::mutex> g(mu_);
      ack_state_ = "sent";
    }
  }
}

// Lets each contact among the recipients answer once and returns the ids of the answers delivered,
// which Work uses to wait for the client's receipts.
std::vector<std::string> SimEcho::Answer(const Job& job) {
  const bool in_group = !job.stanza.payloads.empty() && job.stanza.payloads.front().group_message.has_value();
  std::vector<std::string> ids;
  std::set<std::string> answered;
  for (const auto& p : job.stanza.payloads) {
    const Message* content = p.group_message ? &*p.group_message : p.message ? &*p.message : nullptr;
    // The insert stands last on purpose: a payload without content doesn't mark its owner as
    // answered. Payloads for alice, bob and alice again give one answer from each.
    if (content == nullptr || p.owner == "self" || !answered.insert(p.owner).second) continue;
    const EchoContact* who = Find(p.owner);
    if (who == nullptr) continue;
    if (auto answer = AnswerOne(*who, job.id, *content, in_group)) ids.push_back(*answer);
  }
  return ids;
}

void SimEcho::Record(const std::string& owner, const Message& content) {
  // OpenVote locks mu_ itself and std::mutex is not recursive, so the vote has to be opened before
  // the lock below. A later message that is no vote replaces received_ but leaves the last vote in
  // place.
  std::string vote = content.has_pollupdatemessage() ? OpenVote(owner, content) : std::string();
  std::lock_guard<std::mutex> g(mu_);
  received_[owner] = content;
  if (content.has_pollupdatemessage()) votes_[owner] = vote;
}

// Builds and delivers one contact's answer and returns its stanza id. Nothing comes back if the
// contact keeps silent, has nothing to echo or can't deliver; only the last adds a violation.
std::optional<std::string> SimEcho::AnswerOne(const EchoContact& who, const std::string& id, const Message& content,
                                              bool in_group) {
  ContactAnswer answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    answer = answers_[FirstName(*who.contact)];
  }
  const std::string own = types::NewJID(options_.companion.User, types::kDefaultUserServer).String();
  Message reply;
  if (answer == ContactAnswer::kEcho) {
    // Edits are tried first because they are message changes too, and the next branch would
    // silence them. Other changes, such as reactions and deletions, get no echo.
    if (auto edited = seen_.EchoOfEdit(FirstName(*who.contact), content)) {
      reply.set_conversation(*edited);
    } else if (IsMessageChange(content)) {
      return std::nullopt;
    } else {
      const std::string text = content.has_conversation()          ? content.conversation()
                               : content.has_extendedtextmessage() ? content.extendedtextmessage().text()
                                                                   : std::string();
      // Content without text, such as a file, gets no echo. A text "hi" comes back as "echo: hi".
      if (text.empty()) return std::nullopt;
      reply.set_conversation("echo: " + text);
    }
  } else if (answer == ContactAnswer::kReact) {
    // A reaction, edit or deletion gets no reaction of its own.
    if (IsMessageChange(content)) return std::nullopt;
    auto* reaction = reply.mutable_reactionmessage();
    // The key names the client's message from the contact's side: it isn't the contact's own, and
    // the direct chat is the client's account. In a group the chat is the group, so the
    // participant has to say who wrote it.
    auto* key = reaction->mutable_key();
    key->set_remotejid(in_group ? options_.group : own);
    key->set_fromme(false);
    key->set_id(id);
    if (in_group) key->set_participant(own);
    reaction->set_text(kReaction);
    reaction->set_sendertimestampms(NowMillis());
  } else {
    return std::nullopt;
  }
  SimWriter writer(prekeys_, options_.companion);
  // The group option must hold a parsable JID here, as the result is dereferenced without a test.
  auto stanza = in_group ? writer.Group(*who.contact, *types::ParseJID(options_.group), reply, true)
                         : writer.Direct(*who.contact, reply);
  std::string problem;
  if (!stanza) {
    problem = stanza.error().Message();
  } else if (!options_.mailbox) {
    problem = "no mailbox";
  } else {
    // Done before Deliver, since the client can react to the answer as soon as it is delivered.
    if (!in_group) Remember(who.contact, *stanza, reply);
    if (auto st = options_.mailbox->Deliver(*stanza); !st) problem = st.error().Message();
  }
  if (!problem.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    violations_.push_back(id + ": " + FirstName(*who.contact) + " could not answer: " + problem);
    return std::nullopt;
  }
  return AttrText(*stanza, "id");
}

Result<std::string> SimEcho::WritePoll(const std::string& name, const std::string& question,
                                       const std::vector<std::string>& options) {
  const EchoContact* who = Find(name);
  if (who == nullptr) return Fail(Errorf("no contact %q", name));
  if (!options_.mailbox) return Fail(Error::New("no mailbox"));
  // The secret goes out inside the poll message and is kept here as well, because OpenVote can
  // open a vote only with the same 32 bytes.
  Poll poll{FirstName(*who->contact), RandomBytes(32), options};
  Message m;
  auto* creation = m.mutable_pollcreationmessagev3();
  creation->set_name(question);
  for (const auto& option : options) creation->add_options()->set_optionname(option);
  creation->set_selectableoptionscount(0);
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(poll.secret.begin(), poll.secret.end()));
  WriteOptions write;
  // The id is chosen here rather than left to the writer, as it is also the key in polls_ by which
  // a vote refers back to its poll.
  write.id = NewStanzaID();
  SimWriter writer(prekeys_, options_.companion);
  auto stanza = writer.Direct(*who->contact, m, write);
  if (!stanza) return Fail(stanza.error());
  {
    std::lock_guard<std::mutex> g(mu_);
    // Stored before delivery, so that a quick vote already finds its poll.
    polls_[write.id] = std::move(poll);
  }
  if (auto st = options_.mailbox->Deliver(*stanza); !st) return Fail(st.error());
  return write.id;
}

// Returns the chosen options joined by ";", "no options" for an empty vote, or a text starting
// with "error: ". Problems are thus kept as the contact's vote and are not added to the
// violations.
std::string SimEcho::OpenVote(const std::string& owner, const Message& content) const {
  const auto& update = content.pollupdatemessage();
  Poll poll;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = polls_.find(update.pollcreationmessagekey().id());
    if (it == polls_.end() || it->second.owner != owner) return "error: a vote on a poll this contact never wrote";
    // Copied so that the decryption below runs without the lock.
    poll = it->second;
  }
  const EchoContact* creator = Find(owner);
  if (creator == nullptr) return "error: no contact " + owner;
  // The poll's author and the voter without agent and device, by phone number or by LID.
  std::vector<std::string> creators{creator->contact->jid().ToNonAD().String()};
  if (!creator->lid_user.empty())
    creators.push_back(types::NewJID(creator->lid_user, types::kHiddenUserServer).String());
  const std::vector<std::string> voters{types::NewJID(options_.companion.User, types::kDefaultUserServer).String(),
                                        types::NewJID(options_.own_lid_user, types::kHiddenUserServer).String()};
  const ByteView payload = AsBytes(update.vote().encpayload());
  const ByteView iv = AsBytes(update.vote().enciv());
  // The key depends on how author and voter are named, and the client may use either form for
  // each. With a LID on the contact that makes four pairs, and the first that opens the payload
  // decides.
  for (const auto& c : creators) {
    for (const auto& v : voters) {
      auto plain = OpenWithSecret(poll.secret, SecretUse{"Poll Vote", update.pollcreationmessagekey().id(), c, v, true},
                                  payload, iv);
      if (!plain) continue;
      WAWebProtobufsE2E::PollVoteMessage vote;
      if (!vote.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) return "error: no vote record";
      std::vector<std::string> names;
      // A vote names its options by the SHA-256 of their text, so each option of the poll is
      // hashed and compared. For "Red" and "Blue", the hash of "Blue" gives "Blue", and a hash
      // matching neither gives "?".
      for (const auto& hash : vote.selectedoptions()) {
        std::string name = "?";
        for (const auto& option : poll.options) {
          unsigned char digest[SHA256_DIGEST_LENGTH];
          SHA256(reinterpret_cast<const unsigned char*>(option.data()), option.size(), digest);
          // The length is given explicitly because a raw digest may contain zero bytes, at which a
          // C string would end.
          if (hash == std::string(reinterpret_cast<char*>(digest), sizeof digest)) name = option;
        }
        names.push_back(name);
      }
      return names.empty() ? std::string("no options") : Joined(names, ";");
    }
  }
  return "error: the vote does not open with the poll's secret";
}

// Gives a copy, so the caller can read it after the lock is gone while new messages replace the
// entry. An unknown name and a contact that got nothing both give an empty result.
std::optional<WAWebProtobufsE2E::Message> SimEcho::LastReceived(const std::string& name) const {
  const EchoContact* who = Find(name);
  if (who == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  auto it = received_.find(FirstName(*who->contact));
  if (it == received_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SimEcho::Received(const std::string& name) const {
  auto content = LastReceived(name);
  if (!content) return std::nullopt;
  google::protobuf::TextFormat::Printer printer;
  // Single-line output ends in a space, which is trimmed below; the UTF-8 setting keeps non-ASCII
  // text readable instead of as octal escapes.
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*content, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::string> SimEcho::ReceivedFields(const std::string& name) const {
  auto content = LastReceived(name);
  if (!content) return std::nullopt;
  std::vector<std::string> paths;
  FieldPaths(*content, "", paths);
  return Joined(paths, " ");
}

std::optional<std::string> SimEcho::ReceivedMedia(const std::string& name) const {
  auto content = LastReceived(name);
  if (!content) return std::nullopt;
  auto checked = CheckReceivedMedia(*content);
  // A failed check is returned as text with "broken: " in front, so it can be told from having
  // received nothing.
  return checked ? *checked : "broken: " + checked.error().Message();
}

std::optional<std::string> SimEcho::Vote(const std::string& name) const {
  const EchoContact* who = Find(name);
  if (who == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  auto it = votes_.find(FirstName(*who->contact));
  if (it == votes_.end()) return std::nullopt;
  return it->second;
}

// Joins the violations of send_, of users_ and of this class, in that order; the first two are
// fetched before mu_ is taken.
std::vector<std::string> SimEcho::Violations() const {
  std::vector<std::string> out = send_.Violations();
  for (auto& v : users_.Violations()) out.push_back(std::move(v));
  std::lock_guard<std::mutex> g(mu_);
  out.insert(out.end(), violations_.begin(), violations_.end());
  return out;
}

// Returns true once the command word is one of its own, even if the arguments are wrong and only a
// usage line is printed. False means the line is left to the caller.
bool HandleEchoLine(SimEcho& echo, const std::string& line, std::ostream& out) {
  std::istringstream words(line);
  std::string command, name;
  words >> command;
  if (command == "answer") {
    std::string kind;
    words >> name >> kind;
    const std::optional<ContactAnswer> answer = kind == "echo"     ? std::optional(ContactAnswer::kEcho)
                                                : kind == "react"  ? std::optional(ContactAnswer::kReact)
                                                : kind == "silent" ? std::optional(ContactAnswer::kSilent)
                                                                   : std::nullopt;
    if (!answer) {
      out << "phone: usage: answer NAME echo|react|silent" << std::endl;
    } else if (!echo.SetAnswer(name, *answer)) {
      out << "phone: no contact \"" << name << "\"" << std::endl;
    } else {
      out << "phone: " << name << " answers with " << kind << std::endl;
    }
    return true;
  }
  if (command == "ack") {
    std::string kind;
    // A missing or unreadable number leaves 0, so "ack delay" alone makes the acknowledgement due
    // at once.
    int arg = 0;
    words >> kind >> arg;
    if (kind == "release") {
      echo.ReleaseAck();
      out << "phone: ack " << echo.AckState() << std::endl;
      return true;
    }
    if (kind == "state") {
      out << "phone: ack " << echo.AckState() << std::endl;
      return true;
    }
    const std::map<std::string, AckFault> kinds = {{"hold", AckFault::kHold}, {"delay", AckFault::kDelay},
                                                   {"fail", AckFault::kFail}, {"drop", AckFault::kDrop},
                                                   {"lose", AckFault::kLose}, {"none", AckFault::kNone},
                                                   {"after-answer", AckFault::kAfterAnswer}};
    auto it = kinds.find(kind);
    if (it == kinds.end()) {
      out << "phone: usage: ack hold|release|state|delay MS|fail CODE|drop|lose|after-answer|none" << std::endl;
      return true;
    }
    echo.FaultNextAck(it->second, arg);
    out << "phone: the next message gets ack " << kind << std::endl;
    return true;
  }
  if (command == "poll") {
    words >> name;
    std::string rest;
    std::getline(words, rest);
    std::vector<std::string> parts;
    std::istringstream pieces(rest);
    // "poll alice Lunch? | Pizza | Soup" gives the parts "Lunch?", "Pizza" and "Soup". Spaces
    // around a part are cut and blank parts dropped, so a doubled bar adds no empty option.
    for (std::string piece; std::getline(pieces, piece, '|');) {
      const auto first = piece.find_first_not_of(' ');
      const auto last = piece.find_last_not_of(' ');
      if (first != std::string::npos) parts.push_back(piece.substr(first, last - first + 1));
    }
    // Three parts are the least: the question and two options.
    if (name.empty() || parts.size() < 3) {
      out << "phone: usage: poll NAME QUESTION | OPTION | OPTION..." << std::endl;
      return true;
    }
    auto id = echo.WritePoll(name, parts[0], std::vector<std::string>(parts.begin() + 1, parts.end()));
    out << "phone: " << (id ? name + " wrote poll " + *id : id.error().Message()) << std::endl;
    return true;
  }
  if (command == "received" || command == "fields" || command == "vote" || command == "received-media") {
    words >> name;
    auto got = command == "received" ? echo.Received(name)
               : command == "fields" ? echo.ReceivedFields(name)
               : command == "received-media" ? echo.ReceivedMedia(name)
                                     : echo.Vote(name);
    // "nothing" covers both an unknown name and a contact without such a record.
    out << "phone: " << command << " " << got.value_or("nothing") << std::endl;
    return true;
  }
  return false;
}

void EchoHelp(std::ostream& out) {
  out << "phone: \"answer alice echo|react|silent\" sets how a contact answers what the client sends it (alice "
         "echoes, bob reacts, both answer in "
      << "the group);\n"
         "phone: \"ack hold|release|delay MS|fail CODE|drop|lose\" sets the service's acknowledgement of the next "
         "message;\n"
         "phone: \"poll alice QUESTION | OPTION | OPTION\" has a contact write a poll; \"received alice\", \"fields "
         "alice\", \"received-media alice\" and \"vote alice\" show what it got last"
      << std::endl;
}

}  // namespace kestrel::sim
