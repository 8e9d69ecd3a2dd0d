// The schema of the device database and its upgrade steps. Each step is a
// schema text whose first line names it:
//   -- [vFROM -> ]vTO[ (compatible with vCOMPAT+)]: description
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "store/database.h"

namespace kestrel::store {

inline constexpr int kLatestSchemaVersion = 16;
inline constexpr int kLatestSchemaCompat = 8;
inline constexpr std::string_view kVersionTable = "kestrel_version";

// "unsupported database schema version"
extern const Error kErrUnsupportedDatabaseVersion;

struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string sql;
};

// Reads the header line of a step text.
Result<UpgradeStep> ParseUpgradeStep(std::string_view text);

// Steps indexed by their source version; index 1 has none.
const std::vector<std::optional<UpgradeStep>>& UpgradeTable();

// The text that creates the current schema from nothing.
std::string_view LatestSchema();

// Brings the database to the current schema, one transaction per step.
Status RunUpgrades(const Context& ctx, Database& db, std::string_view version_table, Logger& log);

}  // namespace kestrel::store
