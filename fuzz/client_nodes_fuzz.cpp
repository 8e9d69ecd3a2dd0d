// Every node the server sends, through the client's own handlers: a real
// client with every module installed as the session installs them, on an
// SQLite store, never connected, fed one decoded node per input. Covers
// "success", "failure", "stream:error", "ib" and server IQs, receipts and
// retry receipts, prekey-count and the other notifications, presence, chat
// states, calls, pairing requests and message stanzas up to the Signal
// library's checks. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_world.h"
#include "protocol/core/binary/decoder.h"
#include "tests/protocol/core/client_test_peer.h"

namespace {

using namespace kestrel;
using binary::Node;
using binary::Nodes;

// Built on the first call and used for every input in the process. Client state changed by one
// node is therefore still there when the next arrives, and a finding may depend on the inputs
// before it. The world is never deleted, so no teardown runs at exit.
fuzzworld::World& Get() {
  static fuzzworld::World* w = [] {
    auto* made = new fuzzworld::World(fuzzworld::NewWorld("nodes"));
    // Runs once, right after the world is made and before any node is handed over, so the first
    // input already meets all the handlers.
    fuzzworld::InstallAll(*made);
    return made;
  }();
  return *w;
}

// Dereferences the parse result without checking it, so it is meant only for literals known to
// parse. A bare server name such as s.whatsapp.net is used as well as a full user or group JID.
types::JID J(const char* s) { return *types::ParseJID(s); }

// The defaults allow a bare tag, a tag with attributes, or a tag with content. Content is either a
// list of child Nodes or raw Bytes; a node with content but no attributes passes empty braces in
// between.
Node N(std::string tag, binary::AttrMap attrs = {}, binary::Value content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}

// Supplies the attributes the notification seeds share, with a fixed id and time. The sender
// defaults to the server; seeds about another user, such as identity-change, picture, status or
// devices, pass that user's JID instead. The type alone does not settle the content: encrypt comes
// once with a key count from the server and once with an identity child from a user, and
// account_sync comes with devices, a blocklist or privacy settings.
Node Notification(const char* type, Nodes children, const char* from = "s.whatsapp.net") {
  return N("notification", {{"type", std::string(type)}, {"from", J(from)}, {"id", std::string("n-1")},
                            {"t", std::string("1700000000")}},
           std::move(children));
}

// Builds one well-formed node for each kind of stanza the target should reach, then encodes them
// all. Random bytes seldom form a valid node with a known tag, so the seeds give the fuzzer a
// start beyond the decoder. A handler for a new kind of node is best given an entry here too.
fuzzseeds::Seeds MakeSeeds() {
  // The other user in the seeds: sender of receipts, presence, calls and messages, and the subject
  // of the device, blocklist and token entries.
  const types::JID alice = J("15550002222@s.whatsapp.net");
  // Used by the skmsg seed alone. In a group message the from attribute holds the group, and the
  // sender moves to participant.
  const types::JID group = J("120363000000000001@g.us");
  // Fills the places where a device identity or an encrypted payload belongs. It was not produced
  // by any encryption, so the three enc seeds exercise the path up to decryption and its failure,
  // not a decrypted message.
  const Bytes junk = {0x33, 0x0a, 0x21, 0x05, 0x01, 0x02, 0x03};
  // Each entry pairs a seed name with its node tree. Where one tag has several shapes, each has
  // its own entry: stream:error with a code and with a conflict child, ib with three different
  // children, iq of type get, error and set. Mind the two ways of writing bytes: Bytes(32, 7) is
  // 32 bytes of value 7, while Bytes{5} is a single byte. The retry receipt uses the first form to
  // give its keys 32 bytes and its signature 64, so they have plausible lengths even though the
  // contents are only filler.
  const std::vector<std::pair<std::string, Node>> nodes = {
      {"success", N("success", {{"t", std::string("1700000000")}, {"lid", J("100000000000001:7@lid")},
                                {"props", std::string("3")}, {"abprops", std::string("4")}})},
      {"failure", N("failure", {{"reason", std::string("401")}, {"location", std::string("frc")}})},
      {"stream-error", N("stream:error", {{"code", std::string("515")}})},
      {"stream-conflict", N("stream:error", {}, Nodes{N("conflict", {{"type", std::string("replaced")}})})},
      {"ib-dirty", N("ib", {}, Nodes{N("dirty", {{"type", std::string("account_sync")},
                                                 {"timestamp", std::string("1700000000")}})})},
      {"ib-offline", N("ib", {}, Nodes{N("offline_preview", {{"count", std::string("3")},
                                                             {"message", std::string("2")}})})},
      {"ib-edge", N("ib", {}, Nodes{N("edge_routing", {}, Nodes{N("routing_info", {}, Bytes{1, 2, 3})})})},
      {"iq-ping", N("iq", {{"type", std::string("get")}, {"from", J("s.whatsapp.net")}, {"id", std::string("p-1")},
                           {"xmlns", std::string("urn:xmpp:ping")}})},
      {"iq-error", N("iq", {{"type", std::string("error")}, {"from", J("s.whatsapp.net")}, {"id", std::string("e-1")}},
                     Nodes{N("error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}})})},
      {"pair-device", N("iq", {{"type", std::string("set")}, {"from", J("s.whatsapp.net")}, {"id", std::string("q-1")}},
                        Nodes{N("pair-device", {}, Nodes{N("ref", {}, Bytes{'r', 'e', 'f'})})})},
      {"pair-success",
       N("iq", {{"type", std::string("set")}, {"from", J("s.whatsapp.net")}, {"id", std::string("q-2")}},
         Nodes{N("pair-success", {},
                 Nodes{N("device-identity", {}, junk), N("biz", {{"name", std::string("b")}}),
                       N("device", {{"jid", J("15551230000:9@s.whatsapp.net")}, {"lid", J("1000001:9@lid")}}),
                       N("platform", {{"name", std::string("android")}})})})},
      {"receipt-read", N("receipt", {{"from", alice}, {"id", std::string("3EB0AAAA")}, {"t", std::string("1700000000")},
                                     {"type", std::string("read")}},
                         Nodes{N("list", {}, Nodes{N("item", {{"id", std::string("3EB0BBBB")}})})})},
      {"receipt-retry",
       N("receipt", {{"from", alice}, {"id", std::string("3EB0CCCC")}, {"t", std::string("1700000000")},
                     {"type", std::string("retry")}},
         Nodes{N("retry", {{"count", std::string("2")}, {"id", std::string("3EB0CCCC")},
                           {"t", std::string("1700000000")}, {"v", std::string("1")}}),
               N("registration", {}, Bytes{0, 0, 1, 2}),
               N("keys", {}, Nodes{N("type", {}, Bytes{5}), N("identity", {}, Bytes(32, 7)),
                                   N("key", {}, Nodes{N("id", {}, Bytes{0, 0, 1}), N("value", {}, Bytes(32, 8))}),
                                   N("skey", {}, Nodes{N("id", {}, Bytes{0, 0, 1}), N("value", {}, Bytes(32, 9)),
                                                      N("signature", {}, Bytes(64, 1))}),
                                   N("device-identity", {}, junk)})})},
      {"prekey-count", Notification("encrypt", Nodes{N("count", {{"value", std::string("4")}})})},
      {"identity-change", Notification("encrypt", Nodes{N("identity", {})}, "15550002222@s.whatsapp.net")},
      {"account-sync", Notification("account_sync", Nodes{N("devices", {{"dhash", std::string("2:abc")}},
                                                             Nodes{N("device", {{"jid", alice}})})})},
      {"blocklist", Notification("account_sync", Nodes{N("blocklist", {}, Nodes{N("item", {{"jid", alice},
                                                                                      {"action", std::string("block")}})})})},
      {"picture", Notification("picture", Nodes{N("set", {{"jid", alice}, {"id", std::string("1")}})},
                               "15550002222@s.whatsapp.net")},
      {"status", Notification("status", Nodes{N("set", {}, Bytes{'h', 'i'})}, "15550002222@s.whatsapp.net")},
      {"privacy", Notification("account_sync", Nodes{N("privacy", {}, Nodes{N("category", {{"name", std::string("last")},
                                                                                     {"value", std::string("all")}})})})},
      {"privacy-token",
       Notification("privacy_token", Nodes{N("tokens", {}, Nodes{N("token", {{"jid", alice}, {"t", std::string("1700000000")},
                                                                              {"type", std::string("trusted_contact")}},
                                                                    Bytes(16, 3))})},
                    "15550002222@s.whatsapp.net")},
      {"devices", Notification("devices", Nodes{N("add", {}, Nodes{N("device", {{"jid", J("15550002222:3@s.whatsapp.net")}})})},
                               "15550002222@s.whatsapp.net")},
      {"mex", Notification("mex", Nodes{N("update", {{"op_name", std::string("NotificationNewsletterJoin")}},
                                          Bytes{'{', '}'})})},
      {"server-sync", Notification("server_sync", Nodes{N("collection", {{"name", std::string("regular")},
                                                                        {"version", std::string("3")}})})},
      {"link-code",
       Notification("link_code_companion_reg",
                    Nodes{N("link_code_companion_reg", {{"stage", std::string("primary_hello")}},
                            Nodes{N("link_code_pairing_wrapped_primary_ephemeral_pub", {}, Bytes(80, 1)),
                                  N("primary_identity_pub", {}, Bytes(32, 2)),
                                  N("link_code_pairing_ref", {}, Bytes{'r', 'e', 'f'})})})},
      {"presence", N("presence", {{"from", alice}, {"type", std::string("unavailable")}, {"last", std::string("1700000000")}})},
      {"chatstate", N("chatstate", {{"from", alice}}, Nodes{N("composing", {{"media", std::string("audio")}})})},
      {"call-offer", N("call", {{"from", alice}, {"id", std::string("c-1")}, {"t", std::string("1700000000")}},
                       Nodes{N("offer", {{"call-id", std::string("abc")}, {"call-creator", alice}})})},
      {"message-pkmsg", N("message", {{"from", alice}, {"id", std::string("3EB0DDDD")}, {"t", std::string("1700000000")},
                                      {"type", std::string("text")}},
                          Nodes{N("enc", {{"type", std::string("pkmsg")}, {"v", std::string("2")}}, junk)})},
      {"message-msg", N("message", {{"from", alice}, {"id", std::string("3EB0EEEE")}, {"t", std::string("1700000000")},
                                    {"type", std::string("text")}},
                        Nodes{N("enc", {{"type", std::string("msg")}, {"v", std::string("2")}}, junk)})},
      {"message-skmsg",
       N("message", {{"from", group}, {"participant", alice}, {"id", std::string("3EB0FFFF")},
                     {"t", std::string("1700000000")}, {"type", std::string("text")}},
         Nodes{N("enc", {{"type", std::string("skmsg")}, {"v", std::string("2")}}, junk)})},
      {"message-unavailable", N("message", {{"from", alice}, {"id", std::string("3EB01111")}, {"t", std::string("1700000000")},
                                            {"type", std::string("media")}},
                                Nodes{N("unavailable", {{"type", std::string("hosted")}})})},
  };
  fuzzseeds::Seeds seeds;
  // Each tree is turned into its binary form here, because the target takes encoded bytes and
  // starts by decoding them. The seed name is carried along unchanged.
  for (const auto& [name, node] : nodes) seeds.emplace_back(name, fuzzseeds::Encoded(node));
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs before the first input, as libFuzzer calls the initializer once at startup. Building the
  // seeds does not touch the world, which is first made when an input decodes.
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is taken as the plain encoded node. No connection or transport encryption is
  // involved, so a mutation reaches the decoder directly.
  auto node = binary::Unmarshal(ByteView(data, size));
  // Bytes that do not decode are an ordinary outcome, not a finding, and they end the run before
  // the client is touched.
  if (!node) return 0;
  // The peer class from the client tests hands the node to the client directly, in this call,
  // without a socket. The world is made on the first node that gets this far, which makes that
  // input slower than the rest.
  core::Peer(*Get().client).runNodeHandler(*node);
  return 0;
}
