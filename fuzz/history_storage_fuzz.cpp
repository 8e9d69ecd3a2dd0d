// What the own phone's history records write to the store: a history blob
// (inflated from the input, so every input reaches the decoding) with its
// push names, secrets, tokens, phone-number/LID pairs and settings, and a LID
// migration payload, on a real client's SQLite store. The writes that wait for
// confirmed field numbers are on, so that their code is reached too. Nothing
// may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_world.h"
#include "fuzz/history_seeds.h"

namespace {

using namespace kestrel;

fuzzworld::World& Get() {
  static fuzzworld::World* w = [] {
    auto* made = new fuzzworld::World(fuzzworld::NewWorld("history"));
    made->history = history::InstallHistorySync(*made->client, nullptr, social::InstallUsers(*made->client));
    made->history->StoreSendingFields = true;
    made->history->MaxInflatedSize = 1u << 20;
    return made;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Seeds seeds;
  for (const auto& [name, raw] : fuzzseeds::HistoryRecords()) {
    seeds.emplace_back("blob-" + name, Bytes(raw.begin(), raw.end()));
    Bytes as_lid{1};
    as_lid.insert(as_lid.end(), raw.begin(), raw.end());
    seeds.emplace_back("lid-" + name, as_lid);
  }
  fuzzseeds::Write(seeds);
  return 0;
}

// A first byte of 1 makes the rest a LID migration payload; anything else is a blob.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = Get();
  const Context ctx;
  if (size > 0 && data[0] == 1) {
    w.history->storeLIDSyncMessage(ctx, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  const Bytes deflated = fuzzseeds::Deflated(std::string(reinterpret_cast<const char*>(data), size));
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(std::string(deflated.begin(), deflated.end()));
  (void)w.history->DownloadHistorySync(ctx, n, true);
  return 0;
}
