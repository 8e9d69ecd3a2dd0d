// The map between LIDs and phone numbers, shared by every device of a
// container, with two in-memory maps in front of kestrel_lid_map.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/logger.h"
#include "store/database.h"
#include "store/store.h"

namespace kestrel::store {

class CachedLIDMap final : public LIDStore, public std::enable_shared_from_this<CachedLIDMap> {
 public:
  CachedLIDMap(DatabasePtr db, store::Dialect dialect, LoggerPtr log);

  Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) override;
  Result<types::JID> GetPNForLID(const Context& ctx, const types::JID& lid) override;
  Result<std::map<types::JID, types::JID>> GetManyLIDsForPNs(const Context& ctx,
                                                             const std::vector<types::JID>& pns) override;
  Status PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) override;
  Status PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) override;

 private:
  using Cache = std::unordered_map<std::string, std::string>;
  Result<std::string> Lookup(const Context& ctx, const std::string& user, Cache& forward, Cache& reverse,
                             std::string_view query);
  // Empties both caches if the transaction of tx rolls back, so that they
  // never claim a mapping the database does not hold.
  void ForgetOnRollback(const Context& tx);
  // Stores one mapping; mu_ held exclusively, inside a transaction.
  Status Store(const Context& ctx, const std::string& lid, const std::string& pn);

  DatabasePtr db_;
  store::Dialect dialect_;
  LoggerPtr log_;
  std::shared_mutex mu_;
  Cache pn_to_lid_;
  Cache lid_to_pn_;
  // Set when the maps hold every mapping; nothing fills them wholesale yet.
  bool cache_filled_ = false;
};

}  // namespace kestrel::store
