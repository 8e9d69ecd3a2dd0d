// The simulated service with its phone, and the device store's side of the session-host tests, in a process of its
// own: the plugin registers the message schemas with the process's one protobuf runtime when libpurple loads it, so a
// test program that holds the same schemas (the service's phone and the store use them) would register them twice.
//
// With "--tls FILE" it serves wss:// and writes the CA of its certificate to FILE.
// Prints "ready url=URL root_key=HEX" once the service listens, then answers one line per command on standard input:
// "ok [VALUE]" or "error TEXT".
//   approve DEVICE QR            the phone scans QR and signs the client in as DEVICE, then asks for a new login
//   current                      "COUNT KIND USER DEVICE" of the latest connection (KIND: registration, login, other)
//   failure REASON               a "failure" node, then the close
//   stream-error CODE [CONFLICT] a "stream:error" (CODE "-": none), then the close
//   presence FROM TYPE           a "presence" node (TYPE "available" or "unavailable")
//   chatstate FROM STATE         a "chatstate" node with a STATE child ("composing", "paused")
//   hold TAG XMLNS               the next such node from the client gets its answer only after "release" (or after
//                                10 s, so that a client that waits for it cannot hang the test)
//   held                         "waiting" while a held node waits, "answered" once it got its answer, else "none"
//   release                      answers the held node
//   device DB JID                "REGID PUSHNAME" of the stored device, or "none"
//   devices DB                   the stored devices' addresses
//   seed DB JID PUSHNAME         stores a linked device; answers its registration id (hex)
//   set-push-name DB JID NAME    changes a stored device's push name
//   lid DB LID PN                stores a LID-to-phone-number mapping
//   media-ca FILE                writes the CA of the contacts' media host (and of the picture host) to FILE
//   media-requests               the media host's requests, "METHOD STATUS" joined by ";"
//   contacts                     the service keeps the client's prekeys and its contacts write with them (before
//                                login); they also answer what the client sends them (SimEcho)
//   phone LINE                   a line typed into the console phone for the logged-in device ("write alice TEXT",
//                                "group bob TEXT", "mine alice TEXT", "answer alice echo", "ack hold", "received
//                                alice"...); answers the phone's reply
//   violations                   the rules the client broke in the messages it sent, joined by ";"
//   history                      the phone sends the logged-in device its history (push names, a poll's secret)
//   gp2 GROUP KIND BY [ARG...]   a "w:gp2" change of the group (user part) from BY (see GroupsService::PushChange);
//                                subject and description take the rest of the line as their one text
//   group-fail GROUP N CODE      the next N info queries of the group fail with CODE (N -1: all of them)
//   group-queries GROUP          how many info queries of the group the service has seen
//   group-list-fail N CODE       the next N group list queries fail with CODE
//   group-delay MS               group info answers come MS milliseconds late
//   picture-ca FILE              writes the picture host's CA certificate (PEM) to FILE
//   picture-set JID ID           the user's current picture id
//   picture-fault KIND [N]       the next download fails: "status CODE", "oversize BYTES", "garbage" or "hangup"
//                                (no answer)
//   picture-queries              the picture queries seen, "JID TYPE EXISTING" joined by ";"
//   picture-downloads            the downloads seen, "TYPE/ID STATUS" joined by ";"
//   read-receipts                the read receipts received, "TYPE|TO|PARTICIPANT|T|IDS|ITEMS" joined by ";"
//   receipt-order ID             the types of the client's receipts for message ID in the order sent, joined by ","
//   read-receipt-problems        what those receipts broke, "ID: PROBLEM" joined by ";"
//   privacy NAME VALUE           the privacy category the service answers with from now on (readreceipts: all)
//   pushed TAG                   the service's TAG nodes to the client, "ID|FROM|PARTICIPANT" joined by ";"
//   sync FILE                    the phone syncs app state: it shares its keys with the companion after its login,
//                                answers key requests and takes the console's changes ("phone rename NUMBER NAME",
//                                "phone mute CHAT on", "phone withhold-key", ...); implies "contacts". Writes the CA
//                                of its media host and of the picture host to FILE
//   key-requests                 the key ids the companion asked the phone for, joined by ";"
//   sync-violations              what the client's app-state queries and key requests got wrong, joined by ";"
//   shared JID                   the names of the keys the phone shared with that device, joined by ";"
//   buffered DB                  "ALL WITH_PLAINTEXT": the decrypted-event buffer's entries, and those still holding
//                                their plaintext
//   integrity DB                 SQLite's integrity check of the store ("ok" when sound)
//   pending                      how many pushed stanzas the client has not yet settled (ack or receipt)
//   ack-fault ACTION NTH [ARG]   a fault of the nth message stanza from the client (below)
//   drop-contacts DB             drops the contact table of the store: a store that cannot be read
//   contact DB JID USER KIND NAME  stores a contact's push name (KIND "push") or business name ("business") in the
//                                store of the device JID
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "store/container.h"
#include "store/sqlite_database.h"
#include "tests/service/groups/groups_service.h"
#include "tests/service/groups/sim_pictures.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/pair_device_answer.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/phone/phone_service.h"
#include "tests/service/phone/sim_media_out.h"
#include "tests/service/phone/sim_history_service.h"
#include "tests/service/phone/sim_phone.h"
#include "tests/service/phone/sim_read_receipts.h"
#include "tests/service/phone/sim_sync_phone.h"
#include "tests/service/service.h"
#include "tests/service/test_ca.h"
#include "tests/service/sim_crypto.h"
#include "waAdv/WAAdv.pb.h"

namespace kestrel::sim {
namespace {

constexpr char kLIDUser[] = "100000000000001";
// The account's hidden user id; KESTREL_SIM_LID_USER gives another, so that accounts of their own services can share
// one database.
std::string LIDUser() {
  const char* given = std::getenv("KESTREL_SIM_LID_USER");
  return given != nullptr && *given != '\0' ? given : kLIDUser;
}

Result<std::shared_ptr<store::Container>> OpenStore(const std::string& file) {
  auto db = store::SqliteDatabase::Open("file:" + file + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
  if (!db) return Fail(db.error());
  auto container = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
  if (!container) return Fail(container.error());
  if (auto st = (*container)->Upgrade(Context()); !st) return Fail(st.error());
  return *container;
}

Result<types::JID> Jid(const std::string& text) {
  auto jid = types::ParseJID(text);
  if (!jid) return Fail(jid.error());
  return *jid;
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

// The identity a phone signs at pairing, so that the service accepts the device-identity the client sends with its
// first message to a device.
Status SignAsPhone(store::Device& device) {
  auto account = NewCurveKeyPair();
  if (!account) return Fail(account.error());
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(1);
  details.set_timestamp(1700000000);
  details.set_keyindex(1);
  const std::string raw = details.SerializeAsString();
  const Key32& identity = device.IdentityKey.Pub;
  auto signed_over = [&](std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes account_prefix{0x06, 0x00}, device_prefix{0x06, 0x01};
  auto account_sig = CurveSign(account->priv, signed_over({account_prefix, AsBytes(raw), identity}));
  if (!account_sig) return Fail(account_sig.error());
  auto device_sig =
      CurveSign(device.IdentityKey.Priv, signed_over({device_prefix, AsBytes(raw), identity, account->pub}));
  if (!device_sig) return Fail(device_sig.error());
  device.Account.set_details(raw);
  device.Account.set_accountsignaturekey(std::string(account->pub.begin(), account->pub.end()));
  device.Account.set_accountsignature(std::string(account_sig->begin(), account_sig->end()));
  device.Account.set_devicesignature(std::string(device_sig->begin(), device_sig->end()));
  return Ok();
}

class Driver {
 public:
  // The contacts stop answering before the router they answer through goes.
  ~Driver() {
    if (console_.echo) console_.echo->Stop();
  }

  // tls_ca_file: serve wss:// and write its CA there (empty: ws://).
  Status Start(const std::string& tls_ca_file) {
    ServiceOptions so;
    so.log = NewNoopLogger();
    so.tls = !tls_ca_file.empty();
    auto service = Service::Start(so);
    if (!service) return Fail(service.error());
    service_ = std::move(*service);
    if (so.tls) {
      std::ofstream ca(tls_ca_file, std::ios::binary | std::ios::trunc);
      if (!(ca << service_->ca_pem() && ca.flush())) return Fail(Errorf("cannot write %s", tls_ca_file));
    }
    const types::JID lid = types::NewJID(LIDUser(), types::kHiddenUserServer);
    NodeRouterOptions ro;
    ro.log = NewNoopLogger();
    ro.lid = lid.String();
    router_ = std::make_unique<NodeRouter>(*service_, ro);
    router_->SetLoginAnswer(PairDeviceLoginAnswer(RealClock(), lid));
    // Every QR event asks for a pairing code too; a phone hands out a reference for it.
    console_.code_phone = AnswerCompanionHellos(*router_);
    groups_ = std::make_unique<GroupsService>(*router_);
    for (auto& group : DefaultSimGroups()) groups_->AddGroup(std::move(group));
    // The privacy query is answered from the settings the "privacy" command changes.
    router_->SetAnswer(NodeMatch("iq", "privacy", "get"), [this](const binary::Node& iq) {
      std::lock_guard lock(privacy_mu_);
      binary::Nodes categories;
      for (const auto& [name, value] : privacy_) {
        categories.push_back(binary::Node{"category", {{"name", name}, {"value", value}}, {}});
      }
      return std::optional<binary::Node>(
          NodeRouter::ResultFor(iq, binary::Nodes{binary::Node{"privacy", {}, std::move(categories)}}));
    });
    auto pictures = SimPictures::Start(*router_);
    if (!pictures) return Fail(pictures.error());
    pictures_ = std::move(*pictures);
    return Ok();
  }

  // The contacts encrypt against the prekeys the client uploads: from now on
  // the service keeps them (and asks a new device for its first batch).
  Status ServeContacts() {
    prekeys_->CountStoredKeys();
    prekeys_->Install(*router_);
    auto contacts = MakeSimContacts(DefaultSimContacts());
    if (!contacts) return Fail(contacts.error());
    for (const auto& c : *contacts) prekeys_->Serve(c->jid(), c->Bundle());
    console_.contacts = *contacts;
    console_.pictures = pictures_.get();
    auto own_phone = SimContact::New(types::NewJID(kPhoneNumber, types::kDefaultUserServer), "");
    if (!own_phone) return Fail(own_phone.error());
    console_.own_phone = std::move(*own_phone);
    console_.prekeys = prekeys_.get();
    console_.mailbox = std::make_shared<SimMailbox>(*router_);
    // What the client never settled comes again at its next login, as from the service.
    SimMailbox::RedeliverAtLogin(console_.mailbox, tasks_);
    // The picture host answers the picture queries.
    console_.echo = StartConsoleEcho(*router_, *prekeys_, console_, false);
    // The contacts' media go to a host of their own until the phone syncs (and brings its host).
    auto media = SimMediaOut::Start(*router_, sync_ ? &sync_->media() : nullptr);
    if (!media) return Fail(media.error());
    console_.media = std::move(*media);
    std::lock_guard lock(privacy_mu_);
    for (const auto& [name, value] : privacy_) console_.echo->SetPrivacyCategory(name, value);
    return Ok();
  }

  std::string ReadyLine() const {
    std::string root_key;
    for (uint8_t b : service_->root_public()) root_key += Sprintf("%02x", b);
    return "ready url=" + service_->url() + " root_key=" + root_key;
  }

  // The answer to one command line.
  Result<std::string> Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "approve") {
      std::string device, qr;
      in >> device >> qr;
      auto jid = Jid(device);
      if (!jid) return Fail(jid.error());
      PairSuccessOptions options;
      options.device_jid = *jid;
      options.lid = types::NewJID(LIDUser(), types::kHiddenUserServer);
      options.lid.Device = jid->Device;
      if (auto st = ApproveQRText(*router_, phone_, qr, options); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "current") {
      auto conn = router_->Current();
      if (!conn) return Sprintf("%d none 0 0", router_->ConnectionCount());
      const PayloadReport payload = conn->payload();
      const char* kind = payload.kind == PayloadReport::Kind::kRegistration ? "registration"
                         : payload.kind == PayloadReport::Kind::kLogin      ? "login"
                                                                            : "other";
      std::string history;
      for (uint32_t f : payload.history_sync_fields) history += (history.empty() ? "" : ",") + std::to_string(f);
      return Sprintf("%d %s %d %d %s", router_->ConnectionCount(), kind, payload.username, payload.device,
                     history.empty() ? "-" : history);
    }
    if (command == "sent") {
      // The client's nodes of this tag (and "type", "-" for any), as "to|type|name" joined by ";".
      std::string tag, type;
      in >> tag >> type;
      std::string out;
      for (const auto& entry : router_->transcript().Matching(Direction::kFromClient, NodeMatch{tag})) {
        if (type != "-" && AttrText(entry.node, "type") != type) continue;
        if (!out.empty()) out += ";";
        out += AttrText(entry.node, "to") + "|" + AttrText(entry.node, "type") + "|" + AttrText(entry.node, "name");
      }
      return out;
    }
    if (command == "receipt-order") {
      // The types of the client's receipts for this message id, in the order sent ("-" for a delivery receipt
      // without type), joined by ",".
      std::string id;
      in >> id;
      std::string out;
      const NodeMatch match("receipt", "", "", "", id);
      for (const auto& entry : router_->transcript().Matching(Direction::kFromClient, match)) {
        const std::string type = AttrText(entry.node, "type");
        out += (out.empty() ? "" : ",") + (type.empty() ? std::string("-") : type);
      }
      return out;
    }
    if (command == "read-receipts" || command == "read-receipt-problems") {
      std::vector<std::string> out;
      for (const auto& r : ReadReceiptsFrom(router_->transcript())) {
        if (command == "read-receipts") out.push_back(FormatReadReceipt(r));
        for (const auto& p : r.problems) {
          if (command != "read-receipts") out.push_back(r.ids[0] + ": " + p);
        }
      }
      return Joined(out);
    }
    if (command == "privacy") {
      std::string name, value;
      in >> name >> value;
      std::lock_guard lock(privacy_mu_);
      privacy_[name] = value;
      // Once the contacts run, their user directory answers the privacy query.
      if (console_.echo) console_.echo->SetPrivacyCategory(name, value);
      return std::string();
    }
    if (command == "pushed") {
      // The service's nodes of this tag to the client, as "id|from|participant" joined by ";".
      std::string tag;
      in >> tag;
      std::vector<std::string> out;
      for (const auto& entry : router_->transcript().Matching(Direction::kToClient, NodeMatch{tag})) {
        out.push_back(AttrText(entry.node, "id") + "|" + AttrText(entry.node, "from") + "|" +
                      AttrText(entry.node, "participant"));
      }
      return Joined(out);
    }
    if (command == "violations") {
      if (!console_.echo) return Fail(Error::New("no contacts"));
      return Joined(console_.echo->Violations());
    }
    if (command == "media-ca") {
      if (!console_.media) return Fail(Error::New("no contacts"));
      std::ofstream out(Rest(in));
      out << console_.media->ca_pem() << pictures_->ca_pem();
      if (!out) return Fail(Error::New("cannot write the CA file"));
      return std::string();
    }
    if (command == "media-requests") {
      if (!console_.media) return Fail(Error::New("no contacts"));
      std::vector<std::string> out;
      for (const auto& r : console_.media->server().Requests()) out.push_back(r.method + " " + std::to_string(r.status));
      return Joined(out);
    }
    if (command == "contacts") {
      if (auto st = ServeContacts(); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "sync" || command == "key-requests" || command == "shared" || command == "sync-violations") {
      return Sync(command, in);
    }
    if (command == "history") {
      auto conn = router_->Current();
      if (!conn || !console_.own_phone) return Fail(Error::New("no client connected, or no contacts"));
      auto companion = types::NewJID(std::to_string(conn->payload().username), types::kDefaultUserServer);
      companion.Device = static_cast<uint16_t>(conn->payload().device);
      if (auto st = SendHistoryNow(*router_, *prekeys_, *console_.own_phone, companion, console_.contacts); !st) {
        return Fail(st.error());
      }
      return std::string();
    }
    if (command == "phone") {
      auto conn = router_->Current();
      if (!conn) return Fail(Error::New("no client connected"));
      const PayloadReport payload = conn->payload();
      PairSuccessOptions options;
      options.device_jid = types::NewJID(std::to_string(payload.username), types::kDefaultUserServer);
      options.device_jid.Device = static_cast<uint16_t>(payload.device);
      std::ostringstream out;
      HandleConsoleLine(*router_, phone_, options, Rest(in), out, &console_);
      std::string answer = out.str();
      while (!answer.empty() && answer.back() == '\n') answer.pop_back();
      return answer;
    }
    if (command == "failure") {
      int reason = 0;
      in >> reason;
      if (auto st = router_->SendFailure(reason); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "stream-error") {
      std::string code, conflict;
      in >> code >> conflict;
      if (code == "-") code.clear();  // no code attribute
      if (auto st = router_->SendStreamError(code, conflict); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "presence" || command == "chatstate") {
      std::string from, state;
      in >> from >> state;
      auto jid = Jid(from);
      if (!jid) return Fail(jid.error());
      binary::AttrMap attrs;
      attrs["from"] = *jid;
      binary::Node node{command, std::move(attrs), {}};
      if (command == "presence") {
        if (state == "unavailable") node.Attrs["type"] = state;
      } else {
        node.Content = binary::Nodes{binary::Node{state, {}, {}}};
      }
      if (auto st = router_->Push(node); !st) return Fail(st.error());
      return std::string();
    }
    // "ack-fault ACTION NTH [MS|CODE]": the nth message stanza from now on (0: every one) is dropped unanswered,
    // delivered but never acknowledged ("lose"), delivered and then the connection drops ("lost-close"), dropped
    // with the connection ("close"), acknowledged after MS milliseconds ("delay") or refused with CODE ("error").
    // "ack-fault clear" removes every fault.
    if (command == "ack-fault") {
      std::string action;
      int nth = 0;
      in >> action;
      if (action == "clear") {
        router_->ClearFaults();
        return std::string();
      }
      in >> nth;
      FaultRule rule;
      rule.match = NodeMatch("message");
      rule.nth = nth;
      if (action == "drop") {
        rule.action = FaultAction::kDrop;
      } else if (action == "lose") {
        rule.action = FaultAction::kLoseAnswer;
      } else if (action == "lost-close") {
        rule.action = FaultAction::kAnswerLost;
      } else if (action == "close") {
        rule.action = FaultAction::kCloseAbrupt;
      } else if (action == "delay") {
        int ms = 0;
        in >> ms;
        rule.action = FaultAction::kDelay;
        rule.delay = std::chrono::milliseconds(ms);
      } else if (action == "error") {
        int code = 0;
        in >> code;
        binary::AttrMap attrs;
        attrs["class"] = std::string("message");
        attrs["error"] = std::to_string(code);
        rule.action = FaultAction::kReply;
        rule.reply = binary::Node{"ack", std::move(attrs), {}};
      } else {
        return Fail(Errorf("unknown ack fault %s", action));
      }
      router_->AddFault(std::move(rule));
      return std::string();
    }
    if (command == "hold") {
      std::string tag, xmlns;
      in >> tag >> xmlns;
      Hold(NodeMatch{tag, xmlns});
      return std::string();
    }
    if (command == "held") {
      std::lock_guard lock(hold_mu_);
      return std::string(hold_state_);
    }
    if (command == "release") {
      std::lock_guard lock(hold_mu_);
      hold_released_ = true;
      hold_cv_.notify_all();
      return std::string();
    }
    if (command.starts_with("gp2") || command.starts_with("group-") || command.starts_with("picture-")) {
      return Groups(command, in);
    }
    if (command == "buffered" || command == "integrity") {
      std::string db;
      in >> db;
      auto opened = store::SqliteDatabase::Open("file:" + db + "?_pragma=busy_timeout(3000)");
      if (!opened) return Fail(opened.error());
      // "buffered": every entry and those with plaintext; "integrity": SQLite's own check, one line per finding.
      auto rows = (*opened)->Query(Context(), command == "buffered"
                                                  ? "SELECT COUNT(*) || ' ' || COUNT(plaintext) FROM kestrel_event_buffer"
                                                  : "PRAGMA integrity_check");
      (void)(*opened)->Close();
      if (!rows) return Fail(rows.error());
      std::string out;
      for (auto& row : rows->rows) {
        std::string line;
        if (auto st = row.Scan(line); !st) return Fail(st.error());
        out += (out.empty() ? "" : ";") + line;
      }
      return out;
    }
    if (command == "pending") {
      if (!console_.mailbox) return Fail(Error::New("no mailbox (\"contacts\" first)"));
      return std::to_string(console_.mailbox->Pending().size());
    }
    if (command == "drop-contacts") {
      std::string db;
      in >> db;
      auto opened = store::SqliteDatabase::Open("file:" + db + "?_pragma=busy_timeout(3000)");
      if (!opened) return Fail(opened.error());
      auto dropped = (*opened)->Exec(Context(), "DROP TABLE kestrel_contacts");
      if (!dropped) return Fail(dropped.error());
      return std::string();
    }
    if (command == "device" || command == "devices" || command == "seed" || command == "set-push-name" ||
        command == "lid" || command == "contact") {
      std::string db;
      in >> db;
      auto container = OpenStore(db);
      if (!container) return Fail(container.error());
      auto answer = Store(**container, command, in);
      (void)(*container)->Close();
      return answer;
    }
    return Fail(Errorf("unknown command %q", command));
  }

 private:
  // The router answers from its connection thread; holding the answer there holds the client's request.
  void Hold(NodeMatch match) {
    {
      std::lock_guard lock(hold_mu_);
      hold_state_ = "none";
      hold_released_ = false;
    }
    auto pending = std::make_shared<bool>(true);
    router_->SetAnswer(match, [this, pending](const binary::Node& request) -> std::optional<binary::Node> {
      if (*pending) {
        *pending = false;
        std::unique_lock lock(hold_mu_);
        hold_state_ = "waiting";
        hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hold_released_; });
        hold_state_ = "answered";
      }
      return NodeRouter::ResultFor(request);
    });
  }

  Result<std::string> Sync(const std::string& command, std::istringstream& in) {
    if (command == "sync") {
      if (!console_.mailbox) {
        if (auto st = ServeContacts(); !st) return Fail(st.error());
      }
      if (!sync_) {
        auto sync = SimSyncPhone::Start(*router_, *prekeys_, console_.own_phone, console_.mailbox);
        if (!sync) return Fail(sync.error());
        sync_ = std::move(*sync);
        sync_->Run(tasks_);
        console_.sync = sync_.get();
        // The phone's media connection answer names its own host from now on.
        auto media = SimMediaOut::Start(*router_, &sync_->media());
        if (!media) return Fail(media.error());
        console_.media = std::move(*media);
      }
      // Written as kestrel-sim --phone --ca-out writes its file.
      const std::string path = Rest(in);
      if (!std::ofstream(path, std::ios::trunc) || !AppendTrustAnchor(path, sync_->ca_pem()) ||
          !AppendTrustAnchor(path, pictures_->ca_pem())) {
        return Fail(Error::New("cannot write the CA file"));
      }
      return std::string();
    }
    if (!sync_) return Fail(Error::New("the phone does not sync app state (\"sync FILE\" first)"));
    if (command == "key-requests") return Joined(sync_->KeyRequests());
    if (command == "sync-violations") return Joined(sync_->Violations());
    std::string device;
    in >> device;
    return Joined(sync_->SharedWith(device));
  }

  static std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ";") + item;
    return out;
  }

  Result<std::string> Groups(const std::string& command, std::istringstream& in) {
    if (command == "gp2") {
      std::string group, kind, by;
      in >> group >> kind >> by;
      std::vector<std::string> args;
      if (kind == "subject" || kind == "description") {
        args.push_back(Rest(in));
      } else {
        for (std::string arg; in >> arg;) args.push_back(arg);
      }
      if (auto st = groups_->PushChange(group, kind, args, by); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "group-fail") {
      std::string group;
      int n = 0, code = 0;
      in >> group >> n >> code;
      groups_->FailInfoQueries(group, n, code);
      return std::string();
    }
    if (command == "group-list-fail") {
      int n = 0, code = 0;
      in >> n >> code;
      groups_->FailListQueries(n, code);
      return std::string();
    }
    if (command == "group-delay") {
      int ms = 0;
      in >> ms;
      groups_->DelayInfoAnswers(std::chrono::milliseconds(ms));
      return std::string();
    }
    if (command == "group-queries") {
      std::string group;
      in >> group;
      return std::to_string(groups_->InfoQueries(group));
    }
    if (command == "picture-ca") {
      std::ofstream out(Rest(in));
      out << pictures_->ca_pem();
      if (!out) return Fail(Error::New("cannot write the CA file"));
      return std::string();
    }
    if (command == "picture-set") {
      std::string jid, id;
      in >> jid >> id;
      pictures_->SetPicture(jid, id);
      return std::string();
    }
    if (command == "picture-fault") {
      std::string kind;
      size_t n = 0;
      in >> kind >> n;
      if (kind == "status") {
        pictures_->FailNextDownload(SimPictures::Fault::kStatus, static_cast<int>(n));
      } else if (kind == "oversize") {
        pictures_->FailNextDownload(SimPictures::Fault::kOversize, 200, n);
      } else if (kind == "garbage") {
        pictures_->FailNextDownload(SimPictures::Fault::kNotAnImage);
      } else if (kind == "hangup") {
        pictures_->FailNextDownload(SimPictures::Fault::kHangUp);
      } else {
        return Fail(Errorf("unknown picture fault %q", kind));
      }
      return std::string();
    }
    if (command == "picture-queries") return Joined(pictures_->Queries());
    if (command == "picture-downloads") return Joined(pictures_->Downloads());
    return Fail(Errorf("unknown command %q", command));
  }

  Result<std::string> Store(store::Container& container, const std::string& command, std::istringstream& in) {
    const Context ctx;
    if (command == "devices") {
      auto devices = container.GetAllDevices(ctx);
      if (!devices) return Fail(devices.error());
      std::string out;
      for (const auto& d : *devices) out += (out.empty() ? "" : " ") + (d->ID ? d->ID->String() : std::string("-"));
      return out;
    }
    std::string address;
    in >> address;
    auto jid = Jid(address);
    if (!jid) return Fail(jid.error());
    if (command == "lid") {
      std::string pn;
      in >> pn;
      auto pn_jid = Jid(pn);
      if (!pn_jid) return Fail(pn_jid.error());
      if (auto st = container.LIDMap()->PutLIDMapping(ctx, *jid, *pn_jid); !st) return Fail(st.error());
      return std::string();
    }
    if (command == "contact") {
      std::string user, kind;
      in >> user >> kind;
      auto contact = Jid(user);
      if (!contact) return Fail(contact.error());
      auto device = container.GetDevice(ctx, *jid);
      if (!device) return Fail(device.error());
      if (!*device) return Fail(Error::New("no such device"));
      const std::string name = Rest(in);
      if (kind != "push" && kind != "business") return Fail(Errorf("unknown name kind %q", kind));
      auto put = kind == "push" ? (*device)->Contacts->PutPushName(ctx, *contact, name)
                                : (*device)->Contacts->PutBusinessName(ctx, *contact, name);
      if (!put) return Fail(put.error());
      return std::string();
    }
    if (command == "seed") {
      auto device = container.NewDevice();
      device->ID = *jid;
      device->LID = types::NewJID(LIDUser(), types::kHiddenUserServer);
      device->LID.Device = jid->Device;
      device->PushName = Rest(in);
      if (auto st = SignAsPhone(*device); !st) return Fail(st.error());
      if (auto st = device->Save(ctx); !st) return Fail(st.error());
      return Sprintf("%x", device->RegistrationID);
    }
    auto device = container.GetDevice(ctx, *jid);
    if (!device) return Fail(device.error());
    if (command == "device") {
      if (!*device) return std::string("none");
      return Sprintf("%x %s", (*device)->RegistrationID, (*device)->PushName);
    }
    if (!*device) return Fail(Error::New("no such device"));
    (*device)->PushName = Rest(in);
    if (auto st = (*device)->Save(ctx); !st) return Fail(st.error());
    return std::string();
  }

  std::mutex privacy_mu_;
  std::map<std::string, std::string> privacy_{{"readreceipts", "all"}};  // under privacy_mu_

  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  const char* hold_state_ = "none";
  bool hold_released_ = false;

  SimPhone phone_;  // scans QR texts on the command thread
  std::shared_ptr<PreKeyServer> prekeys_ = std::make_shared<PreKeyServer>(0);
  ConsoleContacts console_;  // used on the command thread only
  // Before the router, so that they outlive its threads, whose answers call them.
  std::unique_ptr<GroupsService> groups_;
  std::unique_ptr<SimPictures> pictures_;
  std::unique_ptr<SimSyncPhone> sync_;
  // Last, so that the router's threads end before the phones go.
  std::unique_ptr<Service> service_;
  std::unique_ptr<NodeRouter> router_;
  // After the router: the phone's tasks end before it goes.
  TaskGroup tasks_{NewNoopLogger()};
};

}  // namespace
}  // namespace kestrel::sim

int main(int argc, char** argv) {
  // "--tls FILE": wss:// with the CA written to FILE.
  std::string tls_ca_file;
  if (argc == 3 && std::string(argv[1]) == "--tls") tls_ca_file = argv[2];
  kestrel::sim::Driver driver;
  if (auto st = driver.Start(tls_ca_file); !st) {
    std::cout << "error " << st.error().Message() << std::endl;
    return 1;
  }
  std::cout << driver.ReadyLine() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    auto answer = driver.Run(line);
    if (answer) {
      std::cout << "ok" << (answer->empty() ? "" : " " + *answer) << std::endl;
    } else {
      std::string text = answer.error().Message();
      for (char& c : text) {
        if (c == '\n') c = ' ';
      }
      std::cout << "error " << text << std::endl;
    }
  }
  return 0;
}
