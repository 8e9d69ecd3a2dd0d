// What reaches the Signal layer from outside: prekey bundles of a usync or
// "encrypt" answer (parsed, turned into the library's bundle and processed,
// which checks the signed prekey's signature), the prekeys the server names,
// and the envelopes of "pkmsg", "msg" and "skmsg" payloads as the library
// reads them before any MAC check. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_world.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/e2e/signal_store.h"

namespace {

using namespace kestrel;
using binary::Node;
using binary::Nodes;

fuzzworld::World& Get() {
  static fuzzworld::World* w = new fuzzworld::World(fuzzworld::NewWorld("signal"));
  return *w;
}

Bytes Be(uint32_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

fuzzseeds::Seeds MakeSeeds() {
  Bytes identity(32, 7);
  const Node user{"user",
                  {{"jid", *types::ParseJID("15550002222@s.whatsapp.net")}},
                  Nodes{Node{"registration", {}, Be(4242, 4)}, Node{"type", {}, Bytes{5}},
                        Node{"identity", {}, identity},
                        Node{"key", {}, Nodes{Node{"id", {}, Be(1, 3)}, Node{"value", {}, Bytes(32, 8)}}},
                        Node{"skey", {},
                             Nodes{Node{"id", {}, Be(1, 3)}, Node{"value", {}, Bytes(32, 9)},
                                   Node{"signature", {}, Bytes(64, 1)}}}}};
  return {{"bundle", fuzzseeds::Encoded(user)},
          {"pkmsg", Bytes{0x33, 0x08, 0x01, 0x12, 0x21, 0x05}},
          {"msg", Bytes{0x33, 0x0a, 0x21, 0x05, 0x10, 0x01, 0x18, 0x00, 0x22, 0x02, 0x01, 0x02}}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  (void)e2e::ParsePreKeyMessage(bytes);
  (void)e2e::ParseMessage(bytes);
  (void)e2e::ParseGroupMessage(bytes);
  auto node = binary::Unmarshal(bytes);
  if (!node) return 0;
  for (const auto& child : node->GetChildren()) (void)e2e::nodeToPreKey(child);
  auto bundle = e2e::nodeToPreKeyBundle(3, *node);
  if (!bundle) return 0;
  auto& w = Get();
  auto store = e2e::SignalStore::New(*w.client->Store, Context());
  if (!store) return 0;
  (void)e2e::ProcessPreKeyBundle(*store, types::SignalAddress{"15550002222", 3}, *bundle);
  return 0;
}
