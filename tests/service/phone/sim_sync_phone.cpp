/*
 * Plays the user's own phone towards a companion: it fills the app state collections, hands out
 * the keys for them and makes later changes. Start builds the servers, fills the collections and
 * installs the answer to peer messages; Run then starts two tasks. One shares keys after a
 * companion's login, the other serves the key requests that AnswerPeer queues, and both go through
 * ShareKeys to the mailbox. Key names, withheld names, shares and violations are used from several
 * threads and guarded by mu_. Later edits go through Change, including those typed at the console.
 */
#include "tests/service/phone/sim_sync_phone.h"

#include <chrono>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/task_group.h"
#include "tests/service/phone/sim_messages.h"

namespace kestrel::sim {
namespace {

// A name for use on this side only; requests from the companion carry the key id that AddKey
// returns.
constexpr char kMainKey[] = "main";
// Longest wait for a companion's prekeys before the share is tried regardless.
constexpr auto kPreKeyWait = std::chrono::seconds(10);

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

WASyncd::SyncActionValue Stamped() {
  WASyncd::SyncActionValue v;
  v.set_timestamp(NowMillis());
  return v;
}

// Moves both parts in, so callers that pass a named value give it a copy.
SimSyncMutation Set(std::vector<std::string> index, WASyncd::SyncActionValue value) {
  SimSyncMutation m;
  m.index = std::move(index);
  m.value = std::move(value);
  return m;
}

// A number or a full address.
std::string UserJID(const std::string& target) {
  // Only the presence of an @ is tested, so a full address passes through unchanged, whatever its
  // server.
  return target.find('@') == std::string::npos ? target + "@s.whatsapp.net" : target;
}

}  // namespace

// One entry each for a contact with full and first name, with a first name only, and with no name.
// Fill leaves empty names unset, so the last one is saved without any.
std::vector<SimAddressBookEntry> DefaultAddressBook() {
  return {{"15550002222", "Alice Liddell", "Alice"}, {"15550004444", "", "Carol"}, {"15550005555", "", ""}};
}

SimSyncPhone::SimSyncPhone(NodeRouter& router, PreKeyServer& prekeys, std::shared_ptr<SimContact> own_phone,
                           std::shared_ptr<SimMailbox> mailbox)
    : router_(router), prekeys_(prekeys), own_phone_(std::move(own_phone)), mailbox_(std::move(mailbox)) {}

SimSyncPhone::~SimSyncPhone() { requests_.Close(); }

Result<std::unique_ptr<SimSyncPhone>> SimSyncPhone::Start(NodeRouter& router, PreKeyServer& prekeys,
                                                          std::shared_ptr<SimContact> own_phone,
                                                          std::shared_ptr<SimMailbox> mailbox,
                                                          SimSyncPhoneOptions options) {
  // Both pointers are used later without another check, so null has to be refused here.
  if (!own_phone || !mailbox) return Fail(Error::New("the sync phone needs the own phone and the mailbox"));
  std::unique_ptr<SimSyncPhone> phone(new SimSyncPhone(router, prekeys, std::move(own_phone), std::move(mailbox)));
  auto tls = MakeTestTls();
  if (!tls) return Fail(tls.error());
  phone->tls_ = std::move(*tls);
  auto media = MediaServer::Start(phone->tls_);
  if (!media) return Fail(media.error());
  phone->media_ = std::move(*media);
  // The media server has to be running by now, as its host goes into the answer given to the
  // companion.
  phone->media_conn_ = MediaConnScript::Install(router, MediaConnAnswer{{phone->media_->host()}});
  phone->server_ = std::make_unique<AppStateServer>(router, *phone->media_);
  // Fill adds keys and patches to server_, so it can only run after the server exists.
  if (auto st = phone->Fill(options); !st) return Fail(st.error());
  // The companion's key requests reach the phone as peer messages; the phone's own device gets them.
  phone->prekeys_.Serve(phone->own_phone_->jid(), phone->own_phone_->Bundle());
  // The same bundle is served under the hidden user address too, so the companion can encrypt to
  // the phone by either one.
  phone->prekeys_.Serve(types::NewJID(options.own_lid_user, types::kHiddenUserServer), phone->own_phone_->Bundle());
  // The answer holds the raw address. It survives moving the unique_ptr to the caller, but the
  // router must not call the answer once the phone is destroyed.
  SimSyncPhone* self = phone.get();
  // Only peer messages: the contacts' side answers the messages to them.
  NodeMatch peer("message");
  peer.category = "peer";
  router.SetAnswer(std::move(peer), [self](const binary::Node& stanza) { return self->AnswerPeer(stanza); });
  return phone;
}

Status SimSyncPhone::Fill(const SimSyncPhoneOptions& options) {
  const Bytes id = server_->AddKey(kMainKey);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Requests name keys by id while shares go by name; this map leads from the hex form of the id
    // to the name.
    key_names_[HexEncode(id)] = kMainKey;
    current_key_ = kMainKey;
  }
  auto push_name = Stamped();
  push_name.mutable_pushnamesetting()->set_name(options.own_push_name);
  server_->AddPatch("critical_block", {Set({"setting_pushName"}, push_name)});
  std::vector<SimSyncMutation> contacts;
  for (const auto& entry : options.address_book) {
    auto v = Stamped();
    auto* action = v.mutable_contactaction();
    // An empty name leaves the field absent, which protobuf can tell apart from a field set to an
    // empty string.
    if (!entry.full_name.empty()) action->set_fullname(entry.full_name);
    if (!entry.first_name.empty()) action->set_firstname(entry.first_name);
    action->set_saveonprimaryaddressbook(true);
    contacts.push_back(Set({"contact", UserJID(entry.number)}, v));
  }
  // The whole address book goes in as a single patch.
  server_->AddPatch("critical_unblock_low", contacts);
  // The other collections hold a setting each, so that every first sync brings a snapshot with content.
  auto unarchive = Stamped();
  unarchive.mutable_unarchivechatssetting()->set_unarchivechats(false);
  server_->AddPatch("regular_low", {Set({"setting_unarchiveChats"}, unarchive)});
  auto unmuted = Stamped();
  unmuted.mutable_muteaction()->set_muted(false);
  server_->AddPatch("regular_high", {Set({"mute", UserJID("15550004444")}, unmuted)});
  auto unpinned = Stamped();
  unpinned.mutable_pinaction()->set_pinned(false);
  server_->AddPatch("regular", {Set({"pin_v1", UserJID("15550004444")}, unpinned)});
  return Ok();
}

// Both tasks use this object, so they must have ended before it is destroyed.
void SimSyncPhone::Run(TaskGroup& tasks) {
  tasks.Go("key shares", [this](const Context& ctx) { ShareAfterLogins(ctx); });
  tasks.Go("key requests", [this](const Context& ctx) { AnswerKeyRequests(ctx); });
}

void SimSyncPhone::ShareAfterLogins(const Context& ctx) {
  // The counter also rises on each continue below, so a login that was skipped is not looked at
  // again: the third pass waits for the third such IQ.
  for (size_t login = 1;; ++login) {
    // The post-login passive IQ: "success" is handled by then.
    auto seen = router_.transcript().WaitFor(ctx, Direction::kFromClient, NodeMatch{"iq", "passive", "set"}, login);
    if (!seen) return;
    auto conn = router_.Current();
    if (!conn) continue;
    const PayloadReport payload = conn->payload();
    // The companion's number and device are taken from the login payload, so connections of
    // another kind are passed over.
    if (payload.kind != PayloadReport::Kind::kLogin) continue;
    types::JID companion = types::NewJID(std::to_string(payload.username), types::kDefaultUserServer);
    companion.Device = static_cast<uint16_t>(payload.device);
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> g(mu_);
      // A companion that already got a share gets no second one at its next login. ShareKeys makes
      // the entry only on success, so a failed share is tried again then.
      if (shared_.count(companion.String()) != 0) continue;
      for (const auto& [hex, name] : key_names_) {
        // Withheld keys stay out of the login share; the companion gets them by asking. The names
        // are only collected under the lock, because ShareKeys locks the same non-recursive mutex.
        if (withheld_.count(name) == 0) names.push_back(name);
      }
    }
    // The share is a Signal message to the companion: it needs the prekeys the companion uploads after login.
    const auto until = std::chrono::steady_clock::now() + kPreKeyWait;
    // Polls about every 20 ms, so at most some 500 times in the 10 seconds. A bundle without
    // one-time prekeys counts as not ready yet. Running out of time does not end the attempt.
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
      auto bundle = prekeys_.Bundle(companion);
      if (bundle && !bundle->one_time.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ctx.Done()) return;
    (void)ShareKeys(companion, names);
  }
}

// Wraps the named keys in a protocol message, has the own phone encrypt it for the companion and
// gives the stanza to the mailbox. Must be called without mu_ held, since it takes the lock at the
// end.
Status SimSyncPhone::ShareKeys(const types::JID& companion, const std::vector<std::string>& names) {
  WAWebProtobufsE2E::Message message;
  auto* pm = message.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  *pm->mutable_appstatesynckeyshare() = server_->KeyShare(names);
  SimWriter writer(prekeys_, companion);
  auto stanza = writer.Peer(*own_phone_, message);
  if (!stanza) return Fail(stanza.error());
  if (auto st = mailbox_->Deliver(*stanza); !st) return st;
  // Recorded only after delivery succeeded. A later share to the same companion appends, so a name
  // sent twice is listed twice.
  std::lock_guard<std::mutex> g(mu_);
  auto& shared = shared_[companion.String()];
  shared.insert(shared.end(), names.begin(), names.end());
  return Ok();
}

// Returns nothing for a stanza that is not a peer message, and otherwise an ack, whether or not
// the content could be read. A key request inside is checked, recorded and queued on the way.
std::optional<binary::Node> SimSyncPhone::AnswerPeer(const binary::Node& stanza) {
  if (AttrText(stanza, "category") != "peer") return std::nullopt;
  const std::string id = AttrText(stanza, "id");
  binary::AttrMap attrs{{"class", std::string("message")}, {"id", id}};
  // The ack comes from the address the stanza was sent to, so the two directions mirror each
  // other.
  if (auto it = stanza.Attrs.find("to"); it != stanza.Attrs.end()) attrs["from"] = it->second;
  attrs["t"] = std::to_string(NowMillis() / 1000);
  binary::Node ack{"ack", std::move(attrs), {}};

  auto conn = router_.Current();
  const binary::Node* enc = stanza.FindChildByTag({"enc"});
  const Bytes* data = enc == nullptr ? nullptr : std::get_if<Bytes>(&enc->Content);
  // From here on every failure returns the plain ack: the stanza has arrived even if the phone can
  // make nothing of it.
  if (!conn || data == nullptr) return ack;
  const PayloadReport payload = conn->payload();
  // The sender is worked out from the login of the current connection, not from the stanza.
  types::JID companion = types::NewJID(std::to_string(payload.username), types::kDefaultUserServer);
  companion.Device = static_cast<uint16_t>(payload.device);
  // The phone keeps its session with the companion under the address it wrote to first: the phone number's.
  auto padded = own_phone_->Decrypt(companion.SignalAddressUser(), companion.Device, AttrText(*enc, "type"), *data);
  if (!padded) return ack;
  // The padding has to go before parsing, since protobuf would read the extra bytes as further
  // fields.
  auto plain = UnpadPlaintext(*padded);
  WAWebProtobufsE2E::Message message;
  if (!plain || !message.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) return ack;
  // Peer messages other than key requests are acknowledged and otherwise ignored.
  if (!message.has_protocolmessage() || !message.protocolmessage().has_appstatesynckeyrequest()) return ack;
  KeyRequest request{companion, {}};
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto& pm = message.protocolmessage();
    // A broken rule is noted but does not stop the request; its known keys are still shared.
    if (pm.type() != WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      violations_.push_back(id + ": key request with protocol message type " + std::to_string(pm.type()));
    }
    if (AttrText(stanza, "type") != "text") violations_.push_back(id + ": key request stanza type is not text");
    if (AttrText(stanza, "push_priority") != "high") violations_.push_back(id + ": key request without high priority");
    if (pm.appstatesynckeyrequest().keyids_size() == 0) violations_.push_back(id + ": key request without key ids");
    for (const auto& key_id : message.protocolmessage().appstatesynckeyrequest().keyids()) {
      const std::string hex = HexEncode(AsBytes(key_id.keyid()));
      // Noted before the lookup, so an id the phone does not know shows up in KeyRequests although
      // no key is shared for it.
      key_requests_.push_back(hex);
      if (auto it = key_names_.find(hex); it != key_names_.end()) request.names.push_back(it->second);
    }
  }
  // The share is written off the router's thread, after the ack.
  if (!request.names.empty()) (void)requests_.TrySend(std::move(request));
  return ack;
}

// Serves one request at a time until the queue gives none, so shares made here never overlap each
// other.
void SimSyncPhone::AnswerKeyRequests(const Context& ctx) {
  for (;;) {
    auto request = requests_.Receive(ctx);
    if (!request) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Asking for a key ends its withholding for good, even if the share below fails. Companions
      // that log in afterwards get it in their first share. The lock ends with this block because
      // ShareKeys takes it again.
      for (const auto& name : request->names) withheld_.erase(name);
    }
    (void)ShareKeys(request->companion, request->names);
  }
}

// The companion is looked up by the text form of its full JID, device included. An unknown one
// gives an empty list.
std::vector<std::string> SimSyncPhone::SharedWith(const std::string& companion) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = shared_.find(companion);
  return it == shared_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> SimSyncPhone::Violations() const {
  // The server's list is fetched before mu_ is taken; the phone's own violations follow it.
  std::vector<std::string> out = server_->Violations();
  std::lock_guard<std::mutex> g(mu_);
  out.insert(out.end(), violations_.begin(), violations_.end());
  return out;
}

std::vector<std::string> SimSyncPhone::KeyRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return key_requests_;
}

void SimSyncPhone::WithholdNextKey() {
  std::lock_guard<std::mutex> g(mu_);
  // The map already holds the main key, so the first call makes "late-1" and the next "late-2". As
  // entries are not removed, the names do not repeat.
  const std::string name = "late-" + std::to_string(key_names_.size());
  const Bytes id = server_->AddKey(name);
  key_names_[HexEncode(id)] = name;
  withheld_.insert(name);
  // Later calls of Change use this key until the next one is withheld; patches added earlier are
  // not touched.
  current_key_ = name;
}

Status SimSyncPhone::Change(const std::string& collection, std::vector<std::string> index,
                            WASyncd::SyncActionValue value) {
  SimPatchOptions options;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied under the lock and used after it, so mu_ is not held while the patch is added and the
    // push goes out.
    options.key = current_key_;
  }
  server_->AddPatch(collection, {Set(std::move(index), std::move(value))}, options);
  // The patch is in place before the push, so a companion that syncs at once already finds it.
  return server_->PushServerSync({collection});
}

Status SimSyncPhone::RenameContact(const std::string& contact, const std::string& full_name) {
  auto v = Stamped();
  v.mutable_contactaction()->set_fullname(full_name);
  // The first name is the text before the first space: "Alice Liddell" gives "Alice". Without a
  // space, find returns npos and substr takes the whole name.
  v.mutable_contactaction()->set_firstname(full_name.substr(0, full_name.find(' ')));
  v.mutable_contactaction()->set_saveonprimaryaddressbook(true);
  return Change("critical_unblock_low", {"contact", UserJID(contact)}, v);
}

Status SimSyncPhone::Mute(const std::string& chat, bool muted) {
  auto v = Stamped();
  v.mutable_muteaction()->set_muted(muted);
  // The end time belongs to muting only; when unmuting the field stays unset.
  if (muted) v.mutable_muteaction()->set_muteendtimestamp(-1);
  return Change("regular_high", {"mute", UserJID(chat)}, v);
}

Status SimSyncPhone::Pin(const std::string& chat, bool pinned) {
  auto v = Stamped();
  v.mutable_pinaction()->set_pinned(pinned);
  return Change("regular_low", {"pin_v1", UserJID(chat)}, v);
}

Status SimSyncPhone::Archive(const std::string& chat, bool archived) {
  auto v = Stamped();
  v.mutable_archivechataction()->set_archived(archived);
  return Change("regular_low", {"archive", UserJID(chat)}, v);
}

const char* const kSyncConsoleHelp =
    "phone: \"rename NUMBER NAME\" renames a contact in the address book, \"mute CHAT on|off\", \"pin CHAT on|off\" "
    "and \"archive CHAT on|off\" change a chat (CHAT: a number or a full address), \"withhold-key\" encrypts the "
    "next changes with a key the companion must ask for";

// True means the line was a phone command, even if it was incomplete or the change failed; false
// leaves the line to the caller. Messages for the user go to out.
bool HandleSyncConsoleLine(SimSyncPhone& phone, const std::string& line, std::ostream& out) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "withhold-key") {
    phone.WithholdNextKey();
    out << "phone: the next changes use a key the companion has not got" << std::endl;
    return true;
  }
  if (command != "rename" && command != "mute" && command != "pin" && command != "archive") return false;
  std::string target;
  words >> target;
  std::string rest;
  // Takes the rest of the line rather than one word, so a name may contain spaces: "rename
  // 15550002222 Alice Smith" gives the name "Alice Smith".
  std::getline(words, rest);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  // A new name can be any text, but the switches must be exactly "on" or "off"; "on" with a
  // trailing space gets the usage line.
  if (target.empty() || rest.empty() || (command != "rename" && rest != "on" && rest != "off")) {
    out << "phone: usage: " << command << (command == "rename" ? " NUMBER NAME" : " CHAT on|off") << std::endl;
    return true;
  }
  Status st = Ok();
  if (command == "rename") {
    st = phone.RenameContact(target, rest);
  } else if (command == "mute") {
    st = phone.Mute(target, rest == "on");
  } else if (command == "pin") {
    st = phone.Pin(target, rest == "on");
  } else {
    st = phone.Archive(target, rest == "on");
  }
  // The error is read only when the status failed, since a successful one has none.
  out << "phone: " << (st ? command + " " + target + " synced" : st.error().Message()) << std::endl;
  return true;
}

}  // namespace kestrel::sim
