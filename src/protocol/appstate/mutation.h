// Records of the app-state processor: a collection's hash state, a parsed
// collection response and one decoded mutation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "protocol/appstate/lthash.h"
#include "waSyncd/WASyncd.pb.h"

namespace kestrel::appstate {

// Collections in their fixed order.
inline constexpr std::string_view kCriticalBlock = "critical_block";
inline constexpr std::string_view kCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view kRegularHigh = "regular_high";
inline constexpr std::string_view kRegular = "regular";
inline constexpr std::string_view kRegularLow = "regular_low";
inline constexpr std::string_view kAllPatchNames[] = {kCriticalBlock, kCriticalUnblockLow, kRegularHigh, kRegular,
                                                      kRegularLow};

struct HashState {
  uint64_t Version = 0;
  LTHashValue Hash{};
  bool Empty() const;
};

struct PatchList {
  std::string Name;
  bool HasMorePatches = false;
  std::vector<WASyncd::SyncdPatch> Patches;
  std::optional<WASyncd::SyncdSnapshot> Snapshot;
};

enum class Operation { kSet = 0, kRemove = 1 };

struct Mutation {
  Bytes KeyID;
  Operation Op = Operation::kSet;
  std::shared_ptr<const WASyncd::SyncActionValue> Action;
  int32_t Version = 0;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
  uint64_t PatchVersion = 0;
};

std::string_view OperationName(Operation op);
// A mutation index: a JSON array of texts.
Result<std::vector<std::string>> ParseIndexJSON(std::string_view text);
// The action prints with its bytes fields masked.
void FormatTo(std::string& out, const Mutation& m, const FormatSpec& spec);

}  // namespace kestrel::appstate
