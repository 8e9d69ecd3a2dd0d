// Seed inputs a fuzz target makes for itself: scripts/fuzz names the working
// corpus in KESTREL_FUZZ_SEEDS, and the target writes its seeds there before
// libFuzzer reads the folder. Without the variable nothing is written.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/binary/node.h"

namespace kestrel::fuzzseeds {

using Seeds = std::vector<std::pair<std::string, Bytes>>;

inline void Write(const Seeds& seeds) {
  const char* dir = std::getenv("KESTREL_FUZZ_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(dir) + "/seed-" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
}

// A node as the decoder reads it (without the frame's leading flag byte).
inline Bytes Encoded(const binary::Node& node) {
  auto bytes = binary::Marshal(node);
  if (!bytes || bytes->empty()) return {};
  return Bytes(bytes->begin() + 1, bytes->end());
}

}  // namespace kestrel::fuzzseeds
