/*
 * Plays the service's receiving side for message stanzas: the constructor hooks a message answer
 * and a status privacy answer into the router, and tests then register devices, group owners and
 * tokens before the client sends. Answer passes a stanza with a new id to CheckAndDeliver, where
 * the addressed devices decrypt their payloads with their own contacts. A broken rule is not
 * refused; it becomes a line of text that Answer files under the stanza id, and the ack goes out
 * regardless. One mutex guards the tables, and Answer holds it for the whole check, so the private
 * helpers run under it and must not lock again.
 */
#include "tests/service/send/send_service.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "tests/service/phone/sim_messages.h"
#include "tests/service/sim_crypto.h"
#include "tests/service/users/users_service.h"
#include "waAdv/WAAdv.pb.h"

namespace kestrel::sim {

namespace {

using binary::Node;
using WAWebProtobufsE2E::Message;

// The signed messages in CheckIdentity start with these bytes. They differ in the second byte, so
// an account signature and a device signature never cover the same message.
const Bytes kAccountPrefix = {0x06, 0x00};
const Bytes kDevicePrefix = {0x06, 0x01};

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Accepts "3EB0" followed by 18 upper-case hex digits; lower-case digits fail. The size test comes
// first, which keeps begin() + 4 inside the string.
bool IsMessageID(const std::string& id) {
  return id.size() == 22 && id.rfind("3EB0", 0) == 0 && std::all_of(id.begin() + 4, id.end(), IsUpperHex);
}

// An attribute may hold a JID or its text, and both forms are taken. A missing key, another value
// type and text that does not parse all give nullopt, so callers need only one test.
std::optional<types::JID> JIDAttr(const Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return std::nullopt;
  if (const auto* jid = std::get_if<types::JID>(&it->second)) return *jid;
  if (const auto* text = std::get_if<std::string>(&it->second)) {
    if (auto parsed = types::ParseJID(*text)) return *parsed;
  }
  return std::nullopt;
}

// Null when the content is something other than bytes, such as child nodes. The pointer leads into
// the node and is valid only as long as the node is.
const Bytes* BytesOf(const Node& node) { return std::get_if<Bytes>(&node.Content); }

std::optional<Bytes> Unpad(const Bytes& padded) { return UnpadPlaintext(padded); }

std::optional<Message> ParseMessage(const Bytes& raw) {
  Message m;
  if (!m.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return std::nullopt;
  return m;
}

// RawAgent is left out of the comparison, although ParticipantHash does include it: two addresses
// that differ only there name the same device but hash differently.
bool SameAddress(const types::JID& a, const types::JID& b) {
  return a.User == b.User && a.Device == b.Device && a.Server == b.Server;
}

}  // namespace

SendService::SendService(NodeRouter& router, PreKeyServer& prekeys, types::JID sender_pn, types::JID sender_lid)
    : router_(router), prekeys_(prekeys), sender_pn_(std::move(sender_pn)), sender_lid_(std::move(sender_lid)) {
  // Both answers capture this, so the service must stay alive as long as the router may call them.
  router_.SetAnswer(NodeMatch("message"), [this](const Node& stanza) { return Answer(stanza); });
  router_.SetAnswer(NodeMatch("iq", "status", "get", "privacy"), [this](const Node& iq) {
    std::lock_guard<std::mutex> g(mu_);
    binary::Nodes users;
    for (const auto& u : status_users_) {
      binary::AttrMap a;
      // A user whose text does not parse still gets a node, only without a jid, so the list keeps
      // its length.
      if (auto jid = types::ParseJID(u)) a["jid"] = *jid;
      users.push_back(Node{"user", std::move(a), {}});
    }
    binary::AttrMap list_attrs;
    list_attrs["type"] = status_type_;
    list_attrs["default"] = std::string("true");
    Node list{"list", std::move(list_attrs), std::move(users)};
    return std::optional<Node>(NodeRouter::ResultFor(iq, binary::Nodes{Node{"privacy", {}, binary::Nodes{list}}}));
  });
}

void SendService::SetStatusPrivacy(std::string type, std::vector<std::string> users) {
  std::lock_guard<std::mutex> g(mu_);
  status_type_ = std::move(type);
  status_users_ = std::move(users);
}

// The device needs a contact and at least one name: the bundle is fetched from the contact for
// each name, and the report of an unaddressed device prints the first name. Serving happens before
// the lock is taken.
void SendService::AddDevice(SimSendDevice device) {
  for (const auto& name : device.names) prekeys_.Serve(name, device.contact->Bundle());
  std::lock_guard<std::mutex> g(mu_);
  devices_.push_back(std::move(device));
}

// Also takes the owner out of the groups, so a device added later under the same owner is not
// expected there until SetGroupOwners names it again. The bundles handed to the prekey server are
// not withdrawn here.
void SendService::RemoveOwner(const std::string& owner) {
  std::lock_guard<std::mutex> g(mu_);
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.owner == owner; }),
                 devices_.end());
  for (auto& [_, owners] : group_owners_) owners.erase(owner);
}

// Replaces the whole set. The key must be the text that String() gives for the group's JID, since
// RecipientsLocked looks it up that way.
void SendService::SetGroupOwners(const std::string& group, std::set<std::string> owners) {
  std::lock_guard<std::mutex> g(mu_);
  group_owners_[group] = std::move(owners);
}

// The key must equal the recipient's ToNonAD().String(), the form CheckTokens looks up; under
// another spelling the expected tokens would be reported as unexpected.
void SendService::ExpectTokens(const std::string& user, ExpectedTokens tokens) {
  std::lock_guard<std::mutex> g(mu_);
  tokens_[user] = std::move(tokens);
}

// Applies to one ack only, after which Answer resets it; 0 means no fault is pending.
void SendService::FailNextWithError(int code) {
  std::lock_guard<std::mutex> g(mu_);
  fail_next_code_ = code;
}

void SendService::WrongPhashNext() {
  std::lock_guard<std::mutex> g(mu_);
  wrong_phash_next_ = true;
}

// Returns a copy, so the caller can read it after the lock is released while further stanzas
// arrive.
std::optional<DeliveredStanza> SendService::Delivered(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = delivered_.find(id);
  if (it == delivered_.end()) return std::nullopt;
  return it->second;
}

size_t SendService::DeliveredCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return delivered_.size();
}

std::vector<std::string> SendService::Violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

std::string SendService::ParticipantHash(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  for (const auto& d : devices) {
    texts.push_back(d.User + "." + std::to_string(d.RawAgent) + ":" + std::to_string(d.Device) + "@" + d.Server);
  }
  return UsersService::DeviceHash(texts);
}

// The pointer leads into devices_, so it holds only until AddDevice or RemoveOwner changes that
// vector; callers keep mu_ while they use it. All names of a device lead to the same entry, which
// lets CheckAndDeliver count devices by pointer.
const SimSendDevice* SendService::FindLocked(const types::JID& jid) const {
  for (const auto& d : devices_) {
    for (const auto& name : d.names) {
      if (SameAddress(name, jid)) return &d;
    }
  }
  return nullptr;
}

// A group or broadcast list without registered owners gives an empty set, so any device addressed
// there is reported as no recipient. A one-to-one message must reach the sender's own account and
// the owner of the user's device 0: a chat with alice gives {"alice", "self"}, a chat with oneself
// just {"self"}.
std::set<std::string> SendService::RecipientsLocked(const types::JID& to) const {
  if (to.Server == types::kGroupServer || to.Server == types::kBroadcastServer) {
    auto it = group_owners_.find(to.String());
    return it == group_owners_.end() ? std::set<std::string>{} : it->second;
  }
  std::set<std::string> owners{"self"};
  if (const auto* d = FindLocked(types::JID(to.User, 0, 0, 0, to.Server))) owners.insert(d->owner);
  return owners;
}

// The identity must be present exactly when some payload is a prekey message, and a mismatch is
// reported either way. An identity that is present is verified even when it was not called for.
void SendService::CheckIdentity(const Node& stanza, bool any_prekey, std::vector<std::string>& problems) const {
  const Node* identity = stanza.FindChildByTag({"device-identity"});
  if (any_prekey != (identity != nullptr)) {
    problems.push_back(any_prekey ? "prekey message without device-identity"
                                  : "device-identity without a prekey message");
  }
  if (identity == nullptr) return;
  const Bytes* raw = BytesOf(*identity);
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (raw == nullptr || !signed_identity.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    problems.push_back("device-identity is no signed device identity");
    return;
  }
  auto bundle = prekeys_.Bundle(sender_pn_);
  if (!bundle) {
    problems.push_back("no identity known for the sending device");
    return;
  }
  // The identity key comes from the bundle served for the sender's PN address, not from the
  // stanza, so a stanza signed for some other device key fails both checks.
  const Bytes identity_pub(bundle->identity.begin(), bundle->identity.end());
  const Bytes account_key(signed_identity.accountsignaturekey().begin(), signed_identity.accountsignaturekey().end());
  // The account key signs the prefix, the details and the device's identity key, which ties this
  // device to the account.
  Bytes account_msg = kAccountPrefix;
  account_msg.insert(account_msg.end(), signed_identity.details().begin(), signed_identity.details().end());
  account_msg.insert(account_msg.end(), identity_pub.begin(), identity_pub.end());
  if (!CurveVerify(account_key, account_msg, AsBytes(signed_identity.accountsignature()))) {
    problems.push_back("device-identity account signature is invalid");
  }
  // The device signs in return with its own identity key, over the same fields plus the account
  // key, so swapping the account key breaks this signature.
  Bytes device_msg = kDevicePrefix;
  device_msg.insert(device_msg.end(), signed_identity.details().begin(), signed_identity.details().end());
  device_msg.insert(device_msg.end(), identity_pub.begin(), identity_pub.end());
  device_msg.insert(device_msg.end(), account_key.begin(), account_key.end());
  if (!CurveVerify(identity_pub, device_msg, AsBytes(signed_identity.devicesignature()))) {
    problems.push_back("device-identity device signature is invalid");
  }
}

// A user without an entry has two empty expectations, so either token on the stanza is then a
// problem. The device part of the address is dropped for the lookup.
void SendService::CheckTokens(const Node& stanza, const types::JID& to, std::vector<std::string>& problems) const {
  ExpectedTokens want;
  if (auto it = tokens_.find(to.ToNonAD().String()); it != tokens_.end()) want = it->second;
  auto check = [&](const char* tag, const std::optional<Bytes>& expected) {
    const Node* got = stanza.FindChildByTag({tag});
    if (!expected && got != nullptr) problems.push_back(Sprintf("unexpected %s", tag));
    if (expected && got == nullptr) problems.push_back(Sprintf("no %s", tag));
    if (expected && got != nullptr && (BytesOf(*got) == nullptr || *BytesOf(*got) != *expected)) {
      problems.push_back(Sprintf("wrong %s", tag));
    }
  };
  check("tctoken", want.tctoken);
  check("cstoken", want.cstoken);
}

// Collects as many problems as it can instead of stopping at the first. A payload is recorded only
// if it could be decrypted, unpadded and parsed; a missing `to` is treated as an empty address.
void SendService::CheckAndDeliver(const Node& stanza, DeliveredStanza& out, std::vector<std::string>& problems) {
  const auto to = JIDAttr(stanza, "to").value_or(types::JID{});
  const bool group = to.Server == types::kGroupServer || to.Server == types::kBroadcastServer;
  const std::string group_name = to.String();
  const auto sender = sender_lid_.SignalAddress();

  // Newsletter content is not encrypted, so it is parsed straight from the plaintext node and
  // nothing below applies. phash stays empty, and the ack normally carries none. A stanza without
  // children passes.
  if (to.Server == types::kNewsletterServer) {
    const auto& children = stanza.GetChildren();
    if (children.size() > 1 || (children.size() == 1 && children[0].Tag != "plaintext")) {
      problems.push_back("newsletter stanza carries more than one plaintext node");
    }
    for (const char* tag : {"participants", "enc", "device-identity", "tctoken", "cstoken"}) {
      if (stanza.FindChildByTag({tag}) != nullptr) problems.push_back(Sprintf("newsletter stanza carries %s", tag));
    }
    if (!children.empty() && children[0].Tag == "plaintext" && BytesOf(children[0]) != nullptr) {
      DeliveredPayload p;
      p.to = to;
      p.message = ParseMessage(*BytesOf(children[0]));
      if (!p.message) problems.push_back("newsletter plaintext is no message record");
      out.payloads.push_back(std::move(p));
    }
    return;
  }

  // A peer message carries a lone enc instead of a participants list, so it has to branch off
  // before that list is demanded.
  if (AttrText(stanza, "category") == "peer") {
    CheckPeer(stanza, to, out, problems);
    return;
  }

  const Node* participants = stanza.FindChildByTag({"participants"});
  if (participants == nullptr) {
    problems.push_back("no participants node");
    return;
  }
  // seen counts known devices by pointer, so one addressed by both PN and LID shows up as a
  // duplicate. addressed keeps each readable jid as sent, even one refused below, because the hash
  // is taken over the list as sent.
  std::map<const SimSendDevice*, int> seen;
  std::vector<types::JID> addressed;
  bool any_prekey = false;
  for (const auto& child : participants->GetChildren()) {
    auto jid = JIDAttr(child, "jid");
    if (child.Tag != "to" || !jid) {
      problems.push_back("participants child is no to node with a jid");
      continue;
    }
    addressed.push_back(*jid);
    if (SameAddress(*jid, sender_pn_) || SameAddress(*jid, sender_lid_)) {
      problems.push_back(Sprintf("the sending device %s is addressed", jid->String()));
      continue;
    }
    const SimSendDevice* device = FindLocked(*jid);
    if (device == nullptr) {
      problems.push_back(Sprintf("to %s names no device", jid->String()));
      continue;
    }
    // Counted before decryption, so a device whose payload fails is not reported a second time as
    // not addressed.
    if (++seen[device] > 1) problems.push_back(Sprintf("device %s addressed twice", jid->String()));
    if (group && to.Server == types::kGroupServer && device->hosted) {
      problems.push_back(Sprintf("hosted device %s addressed in a group", jid->String()));
    }
    const Node* enc = child.FindChildByTag({"enc"});
    const Bytes* data = enc == nullptr ? nullptr : BytesOf(*enc);
    if (data == nullptr) {
      problems.push_back(Sprintf("to %s has no enc payload", jid->String()));
      continue;
    }
    DeliveredPayload p;
    p.owner = device->owner;
    p.to = *jid;
    p.enc_type = AttrText(*enc, "type");
    if (AttrText(*enc, "v") != "2") problems.push_back("enc v is not 2");
    // Noted before decryption: a prekey payload that cannot be decrypted still calls for the
    // device-identity node.
    any_prekey = any_prekey || p.enc_type == "pkmsg";
    // The session is looked up under the sender's LID address, whether the device was addressed by
    // PN or by LID.
    auto padded = device->contact->Decrypt(sender.Name, sender.DeviceID, p.enc_type, *data);
    if (!padded) {
      problems.push_back(Sprintf("%s could not decrypt: %s", jid->String(), padded.error().Message()));
      continue;
    }
    auto plain = Unpad(*padded);
    if (!plain) {
      problems.push_back(Sprintf("%s: bad padding", jid->String()));
      continue;
    }
    p.message = ParseMessage(*plain);
    if (!p.message) {
      problems.push_back(Sprintf("%s: payload is no message record", jid->String()));
      continue;
    }
    if (group) {
      // Rebuilds the message with nothing but the distribution and the expected group id, then
      // compares the serialized bytes. Any further field, or a different group id, makes them
      // differ.
      Message only;
      only.mutable_senderkeydistributionmessage()->set_groupid(group_name);
      only.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
          p.message->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
      if (p.message->SerializeAsString() != only.SerializeAsString()) {
        problems.push_back(Sprintf("%s: group payload is not the distribution alone", jid->String()));
      } else if (auto st = device->contact->ProcessGroupDistribution(
                     group_name, sender.Name, sender.DeviceID,
                     AsBytes(p.message->senderkeydistributionmessage().axolotlsenderkeydistributionmessage()));
                 !st) {
        problems.push_back(Sprintf("%s: distribution refused: %s", jid->String(), st.error().Message()));
      }
    } else {
      // The account's own devices need the device-sent wrapper, with the chat's address as its
      // destination, to know which chat the message belongs to; other people's devices must get
      // the bare message.
      const bool own = device->owner == "self";
      const bool dsm = p.message->has_devicesentmessage();
      if (own && (!dsm || p.message->devicesentmessage().destinationjid() != to.String())) {
        problems.push_back(
            Sprintf("own device %s did not get the device-sent copy for %s", jid->String(), to.String()));
      }
      if (!own && dsm) problems.push_back(Sprintf("%s got the device-sent copy", jid->String()));
    }
    out.payloads.push_back(std::move(p));
  }

  // Every device of every recipient, apart from the sender and (in groups) hosted ones.
  const auto owners = RecipientsLocked(to);
  for (const auto& d : devices_) {
    if (owners.count(d.owner) == 0 || seen.count(&d) != 0) continue;
    if (group && to.Server == types::kGroupServer && d.hosted) continue;
    problems.push_back(Sprintf("device %s of %s not addressed", d.names.front().String(), d.owner));
  }
  // The opposite direction: with only alice as owner of a group, an addressed device of bob is
  // reported here.
  for (const auto& [d, _] : seen) {
    if (owners.count(d->owner) == 0) problems.push_back(Sprintf("%s is no recipient of %s", d->owner, to.String()));
  }

  // Computed for one-to-one stanzas too, since the ack carries it there although the stanza itself
  // must not.
  out.phash = ParticipantHash(addressed);
  if (group) {
    if (AttrText(stanza, "phash") != out.phash) {
      problems.push_back(Sprintf("phash %s, the service computes %s", AttrText(stanza, "phash"), out.phash));
    }
    // Looks at direct children only, so the enc nodes inside participants are not mistaken for the
    // group message.
    const Node* skmsg = nullptr;
    for (const auto& child : stanza.GetChildren()) {
      if (child.Tag == "enc" && AttrText(child, "type") == "skmsg") skmsg = &child;
    }
    if (skmsg == nullptr || BytesOf(*skmsg) == nullptr || AttrText(*skmsg, "v") != "2") {
      problems.push_back("no skmsg enc of version 2");
    } else {
      // Runs after the participants loop because the sender key arrives in those payloads. The
      // lookup cannot fail: each recorded address was resolved in that loop under the same lock.
      for (auto& p : out.payloads) {
        const SimSendDevice* device = FindLocked(p.to);
        auto padded = device->contact->GroupDecrypt(group_name, sender.Name, sender.DeviceID, *BytesOf(*skmsg));
        if (!padded) {
          problems.push_back(Sprintf("%s could not decrypt the skmsg: %s", p.to.String(), padded.error().Message()));
          continue;
        }
        auto plain = Unpad(*padded);
        if (plain) p.group_message = ParseMessage(*plain);
        if (!p.group_message) problems.push_back(Sprintf("%s: skmsg content is no padded message", p.to.String()));
      }
    }
  } else {
    if (stanza.Attrs.count("phash") != 0) problems.push_back("phash on a one-to-one stanza");
    CheckTokens(stanza, to, problems);
  }
  CheckIdentity(stanza, any_prekey, problems);
}

// The target must be device 0 under the sender's PN user. A wrong address or a wrong meta node is
// noted but does not end the check; a missing payload, an unknown device or a failed decryption
// does.
void SendService::CheckPeer(const Node& stanza, const types::JID& to, DeliveredStanza& out,
                            std::vector<std::string>& problems) {
  if (to.User != sender_pn_.User || to.Device != 0) problems.push_back("peer message to another account");
  const auto& children = stanza.GetChildren();
  if (children.empty() || children[0].Tag != "meta" || AttrText(children[0], "appdata") != "default") {
    problems.push_back("peer message does not start with its meta node");
  }
  const Node* enc = stanza.FindChildByTag({"enc"});
  const SimSendDevice* phone = FindLocked(to);
  if (enc == nullptr || BytesOf(*enc) == nullptr || phone == nullptr) {
    problems.push_back("peer message without a payload for the own phone");
    return;
  }
  DeliveredPayload p;
  p.owner = phone->owner;
  p.to = to;
  p.enc_type = AttrText(*enc, "type");
  const auto sender = sender_lid_.SignalAddress();
  auto padded = phone->contact->Decrypt(sender.Name, sender.DeviceID, p.enc_type, *BytesOf(*enc));
  if (!padded) {
    problems.push_back(Sprintf("the own phone could not decrypt: %s", padded.error().Message()));
    return;
  }
  // Unlike in the participants loop, a payload that decrypts but does not parse is still recorded,
  // with an empty message.
  if (auto plain = Unpad(*padded)) p.message = ParseMessage(*plain);
  if (!p.message) problems.push_back("peer payload is no padded message");
  out.payloads.push_back(std::move(p));
  CheckIdentity(stanza, AttrText(*enc, "type") == "pkmsg", problems);
}

// The lock is held from the lookup to the finished ack, so two stanzas with the same id cannot
// both be delivered.
std::optional<Node> SendService::Answer(const Node& stanza) {
  const std::string id = AttrText(stanza, "id");
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> problems;
  DeliveredStanza* record = nullptr;
  if (auto it = delivered_.find(id); it != delivered_.end()) {
    // A resend after a lost answer: the devices have it already.
    record = &it->second;
  } else {
    DeliveredStanza fresh;
    fresh.node = stanza;
    if (!IsMessageID(id)) problems.push_back(Sprintf("message id %q has not the client's form", id));
    CheckAndDeliver(stanza, fresh, problems);
    // Recorded even when rules were broken, so sending the same id again yields an ack but no
    // second set of violations. Pointers to std::map elements survive later insertions, so record
    // stays valid.
    record = &delivered_.emplace(id, std::move(fresh)).first->second;
  }
  for (auto& p : problems) violations_.push_back(id + ": " + p);

  binary::AttrMap attrs;
  attrs["class"] = std::string("message");
  attrs["id"] = id;
  if (auto to = JIDAttr(stanza, "to")) attrs["from"] = *to;
  const auto now = std::chrono::system_clock::now();
  attrs["t"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Works on a copy: the stored record keeps the right hash, and a resend after the false one is
  // answered correctly.
  std::string phash = record->phash;
  if (wrong_phash_next_) {
    phash = "2:AAAAAAAA";
    wrong_phash_next_ = false;
  }
  if (!phash.empty()) attrs["phash"] = phash;
  // The stanza is already delivered and recorded at this point, so a forced error changes only the
  // ack, and a resend under the same id gets a normal one.
  if (fail_next_code_ != 0) {
    attrs["error"] = std::to_string(fail_next_code_);
    fail_next_code_ = 0;
  }
  // Only newsletter acks carry a server id; it is the same fixed value each time.
  if (JIDAttr(stanza, "to").value_or(types::JID{}).Server == types::kNewsletterServer) {
    attrs["server_id"] = std::string("101");
  }
  return Node{"ack", std::move(attrs), {}};
}

}  // namespace kestrel::sim
