// App-state sync of one client: fetches collections, hands them to the
// processor, turns mutations into store updates and events, handles the
// server's sync notifications, stores keys the phone shares and asks the
// phone for missing ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/appstate/processor.h"
#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/events/event.h"
#include "protocol/media/media.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::appstate {

// The first sync of a login: a collection that fails is tried this many times in all, the pause doubling from the
// first; without stored keys, the phone's key share is waited for this long.
inline constexpr int kInitialSyncAttempts = 3;
inline constexpr std::chrono::seconds kInitialSyncBackoff{2};
inline constexpr std::chrono::seconds kKeyShareWait{30};

class AppStateSync : public std::enable_shared_from_this<AppStateSync> {
 public:
  AppStateSync(core::Client& client, std::shared_ptr<media::Media> media);
  AppStateSync(const AppStateSync&) = delete;
  AppStateSync& operator=(const AppStateSync&) = delete;

  std::atomic<bool> EmitAppStateEventsOnFullSync{false};
  std::atomic<bool> AppStateDebugLogs{false};
  // Sends a message to the account's own devices. Filled in by the sending
  // module; until then key requests fail and are logged.
  std::function<Status(const Context&, const WAWebProtobufsE2E::Message&)> SendPeerMessage;

  Status FetchAppState(const Context& ctx, std::string_view name, bool full_sync, bool only_if_not_synced);
  Result<std::vector<events::Event>> fetchAppState(const Context& ctx, std::string_view name, bool full_sync,
                                                   bool only_if_not_synced);
  // True when the notification could not be handled (the connection is gone).
  bool handleAppStateNotification(const Context& ctx, const binary::Node& node);
  void handleAppStateSyncKeyShare(const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);
  void handleAppStateRecovery(
      const Context& ctx, const std::string& request_id,
      const std::vector<WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult>& results);
  void requestMissingAppStateKeys(const Context& ctx, const PatchList& list);
  // Fetches every collection never synced, at each login, so that a first sync that failed (a kill, a download
  // error) is made up for; each failing collection is tried again with back-off. Without stored keys it waits for
  // the phone's key share first. Ok once all are synced, else the last failure (logged) once it gave up.
  Status SyncNeverSynced(const Context& ctx);
  void requestAppStateKeys(const Context& ctx, const std::vector<Bytes>& key_ids);

  Processor& processor() { return proc_; }

 private:
  friend class AppStateTestPeer;  // fuzzing hands decoded mutations straight to the dispatch

  Result<PatchList> fetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t from_version,
                                         bool snapshot);
  Result<Bytes> downloadExternal(const Context& ctx, const WASyncd::ExternalBlobReference& ref);
  // Decodes and applies one list from state; state moves to the new one on success.
  Status applyPatchList(const Context& ctx, const PatchList& list, HashState& state, bool full_sync, bool emit_events,
                        std::vector<events::Event>& out);
  Status collectEventsToDispatch(const Context& ctx, const std::string& name, std::vector<Mutation> mutations,
                                 bool full_sync, bool emit_events, std::vector<events::Event>& out);
  std::optional<events::Event> dispatchAppState(const Context& ctx, const std::string& name, const Mutation& m,
                                                bool full_sync);
  void storeWASARootSecrets(const Context& ctx, const types::JID& bot, const WASyncd::WASARootSecretAction& action);
  void dispatchAll(const std::vector<events::Event>& events);

  core::Client& client_;
  core::ModuleAccess access_;
  std::shared_ptr<media::Media> media_;
  LoggerPtr log_;
  Processor proc_;

  std::mutex sync_mu_;  // appStateSyncLock: one collection fetch at a time
  std::mutex backoff_mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> backoff_;
  std::mutex key_share_mu_;
  std::condition_variable key_share_cv_;
  bool key_share_handled_ = false;  // under key_share_mu_
  std::shared_mutex key_requests_mu_;                                          // appStateKeyRequestsLock
  std::map<std::string, std::chrono::system_clock::time_point> key_requests_;  // by lower-case hex id
};

// Creates the client's app-state sync and installs its "server_sync"
// notification handler, which keeps it alive.
std::shared_ptr<AppStateSync> InstallAppState(core::Client& client, std::shared_ptr<media::Media> media);

}  // namespace kestrel::appstate
