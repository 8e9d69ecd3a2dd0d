// The contacts' side of a conversation with the linked client. The service takes what the client sends (each
// contact decrypts its copy with its own Signal state), checks its content field by field, and the contacts
// answer: an echo contact writes the text back as "echo: TEXT" (and an edit of what it got as "echo: edited to
// TEXT"), a reacting contact reacts to the message with "👍", a silent one keeps quiet. In a group every member other
// than the user answers after its own kind.
//
// The acknowledgement of the next message can be held until released, delayed, failed with an error code,
// dropped, or lost with the connection (the client then resends it after reconnecting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/phone/sim_edit_checks.h"
#include "tests/service/phone/sim_mailbox.h"
#include "tests/service/send/send_service.h"
#include "tests/service/send/sim_retry.h"
#include "tests/service/users/users_service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

enum class ContactAnswer { kSilent, kEcho, kReact };

enum class AckFault {
  kNone,
  kHold,   // kept until ReleaseAck, or for 10 s, so that a client waiting for it cannot hang a test
  kDelay,  // sent after the given milliseconds
  kFail,   // carries the given error code; the message is not delivered
  kDrop,   // delivered, but never acknowledged
  kLose,   // the connection drops instead; the message arrives with the client's resend
  kAfterAnswer,  // the contacts answer first; the ack follows once the client has receipted their answers
};

// A contact of the console: its Signal state and the LID it is known under.
struct EchoContact {
  std::shared_ptr<SimContact> contact;
  std::string lid_user;
  ContactAnswer answer = ContactAnswer::kSilent;  // until SetAnswer changes it
};

struct SimEchoOptions {
  types::JID companion;  // the linked client's device, by phone number
  std::string own_lid_user;
  std::shared_ptr<SimContact> own_phone;  // device 0 of the user's account
  std::vector<EchoContact> contacts;
  std::string group;  // the group whose members answer
  std::shared_ptr<SimMailbox> mailbox;
  bool answer_pictures = true;  // false where another part of the service serves profile pictures
};

class SimEcho {
 public:
  // Installs the user directory and the message side of the service on the router; both must outlive this.
  SimEcho(NodeRouter& router, PreKeyServer& prekeys, SimEchoOptions options);
  ~SimEcho() { Stop(); }
  SimEcho(const SimEcho&) = delete;
  SimEcho& operator=(const SimEcho&) = delete;

  // Ends the answering; no answer is written after it returns.
  void Stop();

  // By first name ("alice") or number; false when there is no such contact.
  bool SetAnswer(const std::string& name, ContactAnswer answer);
  void FaultNextAck(AckFault fault, int arg = 0);
  // Sends the held acknowledgement now.
  void ReleaseAck();
  // "none", "waiting" while an acknowledgement is held, "sent" once a held one went out.
  std::string AckState() const;

  // A poll the contact writes to the client; returns its message id.
  Result<std::string> WritePoll(const std::string& name, const std::string& question,
                                const std::vector<std::string>& options);

  // The content the contact got last from the client (in a group, the group content), in text form.
  std::optional<std::string> Received(const std::string& name) const;
  // Its field numbers as dotted paths into nested records, e.g. "6 6.1 6.17 6.17.1".
  std::optional<std::string> ReceivedFields(const std::string& name) const;
  // The last content downloaded from the media host and checked as the contact's phone would (sim_media_in.h).
  std::optional<std::string> ReceivedMedia(const std::string& name) const;
  // The options of the last vote the contact decrypted, joined by ";" ("no options" for a withdrawn vote), or
  // the decryption error.
  std::optional<std::string> Vote(const std::string& name) const;
  // Messages the contacts got, counted by message id (a resend counts once).
  size_t DeliveredCount() const { return send_.DeliveredCount(); }
  // Every rule the client broke in what it sent.
  std::vector<std::string> Violations() const;
  // A message a contact wrote to the client one to one, kept so that a retry receipt for it is answered.
  void Remember(std::shared_ptr<SimContact> from, const binary::Node& stanza,
                const WAWebProtobufsE2E::Message& message) {
    retry_.Remember(std::move(from), stanza, message);
  }
  // The privacy category the user directory answers with from now on.
  void SetPrivacyCategory(const std::string& name, const std::string& value) { users_.SetPrivacyCategory(name, value); }

 private:
  struct Poll {
    std::string owner;
    Bytes secret;
    std::vector<std::string> options;
  };
  struct Job {
    std::string id;
    DeliveredStanza stanza;
  };

  std::optional<binary::Node> OnMessage(const binary::Node& stanza);
  void Queue(const std::string& id);
  void Work();
  // The ids of the answers the contacts wrote.
  std::vector<std::string> Answer(const Job& job);
  std::optional<std::string> AnswerOne(const EchoContact& who, const std::string& id,
                                       const WAWebProtobufsE2E::Message& content, bool in_group);
  void Record(const std::string& owner, const WAWebProtobufsE2E::Message& content);
  std::string OpenVote(const std::string& owner, const WAWebProtobufsE2E::Message& content) const;
  const EchoContact* Find(const std::string& name) const;
  // What a key in a change sent to this contact may name.
  KeyChat KeyChatOf(const std::string& owner, bool in_group) const;
  std::optional<WAWebProtobufsE2E::Message> LastReceived(const std::string& name) const;

  NodeRouter& router_;
  PreKeyServer& prekeys_;
  SimEchoOptions options_;
  UsersService users_;
  SendService send_;
  SimRetry retry_;     // answers the client's retry receipts for what the contacts wrote
  SeenMessages seen_;  // what each contact got, for its answers to edits

  mutable std::mutex mu_;
  std::condition_variable cv_;
  AckFault fault_ = AckFault::kNone;
  int fault_arg_ = 0;
  std::optional<binary::Node> held_ack_;
  std::string held_id_;
  std::chrono::steady_clock::time_point held_until_;
  std::string ack_state_ = "none";
  std::deque<std::string> jobs_;                  // message ids whose answers are due
  std::map<std::string, binary::Node> acks_after_answer_;  // by message id
  std::map<std::string, ContactAnswer> answers_;  // by first name
  std::map<std::string, WAWebProtobufsE2E::Message> received_;
  std::map<std::string, std::string> votes_;
  std::map<std::string, Poll> polls_;
  std::vector<std::string> violations_;
  bool stopping_ = false;
  std::thread worker_;
};

// The echo's console lines: "answer NAME echo|react|silent", "ack hold|release|delay MS|fail CODE|drop|lose|after-answer",
// "poll NAME QUESTION | OPTION | OPTION...", "received NAME", "fields NAME", "vote NAME". False when the line is
// none of them.
bool HandleEchoLine(SimEcho& echo, const std::string& line, std::ostream& out);
// The lines for the console's help.
void EchoHelp(std::ostream& out);

}  // namespace kestrel::sim
