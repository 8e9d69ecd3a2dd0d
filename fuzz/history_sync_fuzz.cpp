// History blobs as they arrive: a compressed stream that is inflated under a
// cap, decoded, and whose messages are turned into Message events.
#include <cstddef>
#include <cstdint>

#include "fuzz/history_seeds.h"
#include "protocol/history/history_sync.h"
#include "protocol/history/web_message.h"

// Seeds that inflate, so that the decoding behind it is reached.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrel::fuzzseeds::Seeds seeds;
  for (const auto& [name, raw] : kestrel::fuzzseeds::HistoryRecords()) {
    seeds.emplace_back(name, kestrel::fuzzseeds::Deflated(raw));
  }
  kestrel::fuzzseeds::Write(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  auto blob = history::DecodeHistoryBlob(ByteView(data, size), 1u << 20);
  if (!blob) return 0;
  history::OwnJIDs own;
  own.ID = types::NewJID("15551230000", types::kDefaultUserServer);
  for (const auto& conv : (*blob)->conversations()) {
    auto chat = types::ParseJID(conv.id());
    for (const auto& msg : conv.messages()) {
      (void)history::ParseWebMessage(own, chat ? *chat : types::JID{}, msg.message());
    }
  }
  return 0;
}
