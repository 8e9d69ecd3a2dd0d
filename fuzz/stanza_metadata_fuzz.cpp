// Message and receipt stanzas from the server: decode arbitrary bytes as a
// node and read its metadata. Nothing may crash or hang, and an own message
// is decided within one address family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/message_source.h"
#include "protocol/social/usync.h"

namespace {

using namespace kestrel;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = binary::Unmarshal(ByteView(data, size));
  if (!node) return 0;
  static const core::OwnAddresses own{*types::ParseJID("15551230000:7@s.whatsapp.net"),
                                      *types::ParseJID("100000000000001:7@lid")};
  static const LoggerPtr log = NewNoopLogger();
  for (bool require : {true, false}) {
    auto source = core::ParseMessageSource(own, *node, require);
    if (!source) continue;
    if (source->IsFromMe && !source->IsGroup) {
      const bool lid = source->Sender.Server == types::kHiddenUserServer;
      Check(source->Sender.User == (lid ? own.LID.User : own.ID->User));
    }
  }
  auto info = core::ParseMessageInfo(own, *node, log, [](const binary::Node& child) {
    return social::ParseVerifiedName(binary::Node{"business", {}, binary::Nodes{child}});
  });
  if (info) Check(!info->ID.empty() || node->AttrGetter().OptionalString("id").empty());
  return 0;
}
