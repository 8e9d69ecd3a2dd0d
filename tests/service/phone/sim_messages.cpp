/*
 * Builds the stanzas contacts send to one companion device, turning a message record into bytes,
 * padding them, encrypting them and wrapping the result in a "message" node. Payloads for the
 * companion alone go through EncNode, which opens a session on first use, while group text is
 * encrypted with the contact's sender key. Stanza then adds the shared attributes, and the calling
 * method sets extras such as "participant" on the finished node. A requested fault is put in at
 * its own stage, so the steps before and after it still run normally.
 */
#include "tests/service/phone/sim_messages.h"

#include <chrono>

#include "base/encoding.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {

namespace {

using binary::Node;
using binary::Nodes;

Bytes Serialize(const WAWebProtobufsE2E::Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return Bytes(out.begin(), out.end());
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Node EncOf(std::string type, Bytes data, std::string version = "2") {
  return Node{"enc", {{"v", std::move(version)}, {"type", std::move(type)}}, std::move(data)};
}

}  // namespace

WAWebProtobufsE2E::Message TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

// The low four bits of a random byte give 0 to 15. Zero becomes 15, since UnpadPlaintext refuses a
// zero length byte. With n = 5, 3 bytes of plaintext grow to 8, the last five being 0x05; an empty
// plaintext still gets padding.
Bytes PadPlaintext(const Bytes& plaintext) {
  uint8_t n = RandomBytes(1)[0] & 0x0f;
  if (n == 0) n = 15;
  Bytes out = plaintext;
  out.insert(out.end(), n, n);
  return out;
}

// {0x41, 0x02, 0x02} gives {0x41}, and {0x01} gives an empty plaintext, which is a success and
// differs from nullopt.
std::optional<Bytes> UnpadPlaintext(const Bytes& padded) {
  if (padded.empty()) return std::nullopt;
  const uint8_t n = padded.back();
  // The size test must come before the loop, where padded.size() - n would otherwise wrap around.
  if (n == 0 || n > 15 || n > padded.size()) return std::nullopt;
  for (size_t i = padded.size() - n; i < padded.size(); i++) {
    if (padded[i] != n) return std::nullopt;
  }
  return Bytes(padded.begin(), padded.end() - n);
}

// Eight random bytes make 16 uppercase hex digits.
std::string NewStanzaID() { return HexEncodeUpper(RandomBytes(8)); }

// The from argument is whatever the companion should see as the origin: the group for group
// stanzas, the sender's device otherwise. An empty push_name leaves "notify" out altogether.
Node SimWriter::Stanza(const types::JID& from, const std::string& type, const WriteOptions& options,
                       const std::string& push_name, Nodes content) const {
  binary::AttrMap attrs;
  attrs["from"] = from;
  attrs["id"] = options.id.empty() ? NewStanzaID() : options.id;
  attrs["t"] = std::to_string(options.time != 0 ? options.time : NowSeconds());
  attrs["type"] = type;
  if (!push_name.empty()) attrs["notify"] = push_name;
  return Node{"message", std::move(attrs), std::move(content)};
}

Result<Node> SimWriter::EncNode(SimContact& from, const WAWebProtobufsE2E::Message& message, StanzaFault fault) {
  const std::string name = companion_.SignalAddressUser();
  const uint32_t device = companion_.Device;
  // A bundle is taken only when the contact has no session with this device yet; later messages
  // continue the existing session. Without uploaded prekeys the first message fails here.
  if (!from.HasSession(name, device)) {
    auto bundle = prekeys_.TakeBundle(companion_);
    if (!bundle) return Fail(Errorf("sim: no uploaded prekeys for %s", companion_));
    if (auto st = from.StartSession(name, device, *bundle); !st) return Fail(st.error());
  }
  // As protobuf, 0x0a opens field 1 as length-delimited and 0x05 promises five bytes that do not
  // follow, so parsing fails after decryption and unpadding have both succeeded.
  Bytes plain = fault == StanzaFault::kUndecodablePayload ? Bytes{0x0a, 0x05} : Serialize(message);
  Bytes padded = PadPlaintext(plain);
  // Added behind valid padding and before encryption, so decryption works and only unpadding
  // fails: the last byte 3 asks for three bytes of value 3, but its neighbour is 2.
  if (fault == StanzaFault::kBadPadding) {
    // The length byte claims more bytes of its value than are there.
    padded.push_back(0x02);
    padded.push_back(0x03);
  }
  auto ct = from.Encrypt(name, device, padded);
  if (!ct) return Fail(ct.error());
  // Flipping a bit after encryption leaves the length and the enc type as they were. The size test
  // keeps the index in range; a ciphertext of 12 bytes or fewer goes out unchanged.
  if (fault == StanzaFault::kCorruptCiphertext && ct->data.size() > 12) ct->data[ct->data.size() - 12] ^= 0x40;
  // Type and version are labels outside the ciphertext, so under these two faults the payload
  // itself stays decryptable.
  std::string type = fault == StanzaFault::kUnknownEncType ? "frob" : ct->type;
  std::string version = fault == StanzaFault::kUnknownEncVersion ? "7" : "2";
  return EncOf(std::move(type), std::move(ct->data), std::move(version));
}

Result<Node> SimWriter::Direct(SimContact& from, const WAWebProtobufsE2E::Message& message,
                               const WriteOptions& options) {
  auto enc = EncNode(from, message, options.fault);
  if (!enc) return Fail(enc.error());
  const std::string& push = options.push_name.empty() ? from.push_name() : options.push_name;
  return Stanza(from.jid(), "text", options, push, Nodes{std::move(*enc)});
}

Result<Node> SimWriter::Group(SimContact& from, const types::JID& group, const WAWebProtobufsE2E::Message& message,
                              bool with_distribution, const WriteOptions& options) {
  Nodes content;
  const std::string group_text = group.String();
  if (with_distribution) {
    // Made before GroupEncrypt below, because a sender key chain only moves forward: a
    // distribution made afterwards would start past this message.
    auto distribution = from.GroupDistribution(group_text);
    if (!distribution) return Fail(distribution.error());
    WAWebProtobufsE2E::Message skdm;
    skdm.mutable_senderkeydistributionmessage()->set_groupid(group_text);
    skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(distribution->begin(), distribution->end()));
    // The distribution is sent without a fault, so the companion still learns the sender key and
    // the requested fault touches the group message alone. It also comes first in content, ahead
    // of the skmsg that needs it.
    auto enc = EncNode(from, skdm, StanzaFault::kNone);
    if (!enc) return Fail(enc.error());
    content.push_back(std::move(*enc));
  }
  Bytes plain = options.fault == StanzaFault::kUndecodablePayload ? Bytes{0x0a, 0x05} : Serialize(message);
  Bytes padded = PadPlaintext(plain);
  if (options.fault == StanzaFault::kBadPadding) padded.insert(padded.end(), {0x02, 0x03});
  auto sk = from.GroupEncrypt(group_text, padded);
  if (!sk) return Fail(sk.error());
  if (options.fault == StanzaFault::kCorruptCiphertext && sk->size() > 70) (*sk)[sk->size() - 70] ^= 0x40;
  content.push_back(EncOf("skmsg", std::move(*sk)));
  const std::string& push = options.push_name.empty() ? from.push_name() : options.push_name;
  Node stanza = Stanza(group, "text", options, push, std::move(content));
  // "from" already names the group, so the sending device has to be given here.
  stanza.Attrs["participant"] = from.jid();
  return stanza;
}

Result<Node> SimWriter::GroupWithoutSenderKey(SimContact& from, const types::JID& group,
                                              const WAWebProtobufsE2E::Message& message, const WriteOptions& options) {
  // A key the companion never got: a group name only this stanza uses.
  const std::string hidden = "unshared-" + group.String();
  // The distribution is checked for an error and then dropped. The stanza still names the real
  // group and sender, so the missing key is what sets it apart from a normal one.
  if (auto d = from.GroupDistribution(hidden); !d) return Fail(d.error());
  auto sk = from.GroupEncrypt(hidden, PadPlaintext(Serialize(message)));
  if (!sk) return Fail(sk.error());
  const std::string& push = options.push_name.empty() ? from.push_name() : options.push_name;
  Node stanza = Stanza(group, "text", options, push, Nodes{EncOf("skmsg", std::move(*sk))});
  stanza.Attrs["participant"] = from.jid();
  return stanza;
}

Result<Node> SimWriter::FromOwnPhone(SimContact& phone, const types::JID& chat,
                                     const WAWebProtobufsE2E::Message& message, const WriteOptions& options) {
  WAWebProtobufsE2E::Message wrapped;
  auto* sent = wrapped.mutable_devicesentmessage();
  // The chat is named twice, inside the encrypted wrapper and in the "recipient" attribute below,
  // because "from" is the phone itself and does not tell which chat the message belongs to.
  sent->set_destinationjid(chat.String());
  *sent->mutable_message() = message;
  auto enc = EncNode(phone, wrapped, options.fault);
  if (!enc) return Fail(enc.error());
  Node stanza = Stanza(phone.jid(), "text", options, phone.push_name(), Nodes{std::move(*enc)});
  stanza.Attrs["recipient"] = chat;
  return stanza;
}

Result<Node> SimWriter::Peer(SimContact& phone, const WAWebProtobufsE2E::Message& message,
                             const WriteOptions& options) {
  auto enc = EncNode(phone, message, options.fault);
  if (!enc) return Fail(enc.error());
  // The empty push name keeps "notify" off the stanza.
  Node stanza = Stanza(phone.jid(), "text", options, "", Nodes{std::move(*enc)});
  stanza.Attrs["category"] = std::string("peer");
  return stanza;
}

// Nothing is encrypted, so this needs no session or prekeys and cannot fail.
Node SimWriter::ViewOnceUnavailable(const SimContact& from, const WriteOptions& options) const {
  const std::string& push = options.push_name.empty() ? from.push_name() : options.push_name;
  return Stanza(from.jid(), "media", options, push,
                Nodes{Node{"unavailable", {{"type", std::string("view_once")}}, {}}});
}

}  // namespace kestrel::sim
