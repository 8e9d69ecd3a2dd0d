#include <ctime>

#include "protocol/appstate/app_state_sync.h"
#include "protocol/appstate/errors.h"
#include "protocol/core/errors.h"

namespace kestrel::appstate {
namespace {

std::string RFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

AppStateSync::AppStateSync(core::Client& client, std::shared_ptr<media::Media> media)
    : client_(client),
      access_(client),
      media_(std::move(media)),
      log_(client.Log ? client.Log->Sub("AppState") : NewNoopLogger()),
      proc_(client.Store, log_) {}

void AppStateSync::dispatchAll(const std::vector<events::Event>& events) {
  for (const auto& e : events) client_.dispatchEvent(e);
}

Status AppStateSync::FetchAppState(const Context& ctx, std::string_view name, bool full_sync, bool only_if_not_synced) {
  auto events = fetchAppState(ctx, name, full_sync, only_if_not_synced);
  if (!events) return Fail(events.error());
  dispatchAll(*events);
  return Ok();
}

Result<Bytes> AppStateSync::downloadExternal(const Context& ctx, const WASyncd::ExternalBlobReference& ref) {
  if (!media_) return Fail(Error::New("media transfer is not installed"));
  media::MediaPath path;
  path.DirectPath = ref.directpath();
  path.MediaKey = Bytes(ref.mediakey().begin(), ref.mediakey().end());
  path.FileSHA256 = Bytes(ref.filesha256().begin(), ref.filesha256().end());
  path.FileEncSHA256 = Bytes(ref.fileencsha256().begin(), ref.fileencsha256().end());
  // The declared size bounds the body; without one, the app-state cap does.
  path.FileLength = ref.has_filesizebytes() ? ref.filesizebytes() : kMaxAppStateBlobSize;
  path.Type = media::kMediaAppState;
  path.MMSType = std::string(media::kMediaAppState.MMSType);
  return media_->DownloadMediaWithPath(ctx, path);
}

Result<PatchList> AppStateSync::fetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t from_version,
                                                     bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs["version"] = from_version;
  core::InfoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"sync", {}, binary::Nodes{binary::Node{"collection", std::move(attrs), {}}}}};
  auto resp = access_.SendIQ(ctx, std::move(q));
  if (!resp) return Fail(resp.error());
  const binary::Node* collection = resp->FindChildByTag({"sync", "collection"});
  if (collection == nullptr) return Fail(core::NewElementMissingError("collection", "app state patch response"));
  return ParsePatchList(ctx, *collection, [this](const Context& c, const WASyncd::ExternalBlobReference& ref) {
    return downloadExternal(c, ref);
  });
}

Result<std::vector<events::Event>> AppStateSync::fetchAppState(const Context& ctx, std::string_view name_view,
                                                               bool full_sync, bool only_if_not_synced) {
  const std::string name(name_view);
  std::vector<events::Event> out;
  std::vector<events::Event> errors_now;  // dispatched after the lock is let go
  Result<std::vector<events::Event>> result = [&]() -> Result<std::vector<events::Event>> {
    std::lock_guard<std::mutex> g(sync_mu_);
    if (!client_.Store) return Fail(core::kErrClientIsNil);
    auto& store = *client_.Store->AppState;
    const auto now = access_.Clock()->WallNow();
    {
      std::lock_guard<std::mutex> b(backoff_mu_);
      if (auto it = backoff_.find(name); it != backoff_.end() && now < it->second) {
        return Fail(Errorf("%w: not fetching %s until %s", kErrRateLimited, name, RFC3339(it->second)));
      }
    }
    if (full_sync) {
      if (auto st = store.DeleteAppStateVersion(ctx, name); !st) {
        return Fail(Errorf("failed to reset app state %s version: %w", name, st.error()));
      }
    }
    auto stored = store.GetAppStateVersion(ctx, name);
    if (!stored) return Fail(Errorf("failed to get app state %s version: %w", name, stored.error()));
    HashState state;
    state.Version = stored->first;
    state.Hash = stored->second;
    if (state.Version == 0) {
      full_sync = true;
    } else if (only_if_not_synced) {
      return out;
    }
    const uint64_t start_version = state.Version;
    const bool emit = !full_sync || EmitAppStateEventsOnFullSync.load();
    bool has_more = true;
    bool want_snapshot = full_sync;
    while (has_more) {
      auto list = fetchAppStatePatches(ctx, name, state.Version, want_snapshot);
      if (!list) {
        if (auto* iq = As<core::IQError>(list.error()); iq && iq->Code == 429 && iq->ErrorNode) {
          auto ag = iq->ErrorNode->AttrGetter();
          if (int64_t secs = ag.OptionalInt("backoff"); secs > 0) {
            std::lock_guard<std::mutex> b(backoff_mu_);
            backoff_[name] = access_.Clock()->WallNow() + std::chrono::seconds(secs);
          }
        }
        if (full_sync && !ctx.Done() && !client_.BackgroundEventCtx.Done()) {
          errors_now.push_back(events::AppStateSyncError{name, list.error(), full_sync});
        }
        return Fail(Errorf("failed to fetch app state %s patches: %w", name, list.error()));
      }
      if (list->Snapshot && !want_snapshot) {
        return Fail(Errorf("server unexpectedly returned snapshot for %s without asking", name));
      }
      if (list->Snapshot && !state.Empty()) {
        return Fail(
            Errorf("unexpected non-empty input state (v%d) for %s when applying snapshot", state.Version, name));
      }
      want_snapshot = false;
      has_more = list->HasMorePatches;
      auto st = applyPatchList(ctx, *list, state, full_sync, emit, out);
      if (!st) {
        if (!Is(st.error(), kErrKeyNotFound)) {
          errors_now.push_back(events::AppStateSyncError{name, st.error(), full_sync});
        }
        return Fail(st.error());
      }
    }
    if (full_sync) {
      log_->Infof("Full sync of app state %s completed. Current version: %d", name, state.Version);
      out.push_back(events::AppStateSyncComplete{name, state.Version, false});
    } else {
      log_->Infof("Synced app state %s from version %d to %d", name, start_version, state.Version);
    }
    return out;
  }();
  dispatchAll(errors_now);
  return result;
}

Status AppStateSync::applyPatchList(const Context& ctx, const PatchList& list, HashState& state, bool full_sync,
                                    bool emit_events, std::vector<events::Event>& out) {
  // The versions and MACs the decode stores and the contacts derived from
  // them commit together: a failed bulk write leaves the collection where it
  // was, so the next fetch brings the contacts again.
  std::vector<Mutation> decoded;
  HashState next = state;
  std::optional<Error> missing_keys;
  auto st = client_.Store->AppState->DoAppStateTxn(ctx, [&](const Context& tx) -> Status {
    auto result = proc_.DecodePatches(tx, list, state, true);
    if (result.Err) {
      if (Is(*result.Err, kErrKeyNotFound)) missing_keys = *result.Err;
      return Fail(Errorf("failed to decode app state %s patches: %w", list.Name, *result.Err));
    }
    next = result.State;
    decoded = std::move(result.Mutations);
    std::vector<events::Event> collected;
    if (auto c = collectEventsToDispatch(tx, list.Name, std::move(decoded), full_sync, emit_events, collected); !c) {
      return c;
    }
    std::move(collected.begin(), collected.end(), std::back_inserter(out));
    return Ok();
  });
  if (missing_keys) {
    auto self = shared_from_this();
    auto list_copy = std::make_shared<PatchList>(list);
    access_.Background(client_.BackgroundEventCtx,
                       [self, list_copy](const Context& c) { self->requestMissingAppStateKeys(c, *list_copy); });
  }
  if (!st) return st;
  state = next;
  return Ok();
}

}  // namespace kestrel::appstate
