// The SQL home of all devices of one database: schema upgrades, and the
// creation, loading, saving and deletion of Device records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "store/cached_lid_map.h"
#include "store/database.h"
#include "store/device.h"
#include "store/store.h"

namespace kestrel::store {

// Picks the dialect from its name: "postgres..." or "pgx", "sqlite..." or
// "litestream"; anything else fails with "unknown dialect '%s'".
Result<store::Dialect> ParseDialect(std::string_view name);

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Wraps an open database. A null logger discards everything.
  static Result<std::shared_ptr<Container>> NewWithDB(DatabasePtr db, std::string_view dialect, LoggerPtr log);

  // Checks that foreign keys are on (SQLite) and brings the schema to the current version.
  Status Upgrade(const Context& ctx);

  // A new device with fresh keys, not stored until it is saved with its ID set.
  std::shared_ptr<Device> NewDevice();
  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const Context& ctx);
  // The device with this JID, or null.
  Result<std::shared_ptr<Device>> GetDevice(const Context& ctx, const types::JID& jid);

  Status PutDevice(const Context& ctx, Device& device) override;
  Status DeleteDevice(const Context& ctx, const Device& device) override;
  Status Close();

  Database& db() const { return *db_; }
  const DatabasePtr& database() const { return db_; }
  store::Dialect dialect() const { return dialect_; }
  const LoggerPtr& log() const { return log_; }
  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lid_map_; }
  // The wall clock behind insert times and retention; tests replace it.
  const ClockPtr& clock() const { return clock_; }
  void SetClock(ClockPtr clock) { clock_ = std::move(clock); }

 private:
  Container(DatabasePtr db, store::Dialect dialect, LoggerPtr log);
  Result<std::shared_ptr<Device>> ScanDevice(Row& row);
  void Initialize(Device& device);

  DatabasePtr db_;
  store::Dialect dialect_;
  LoggerPtr log_;
  std::shared_ptr<CachedLIDMap> lid_map_;
  ClockPtr clock_;
};

}  // namespace kestrel::store
