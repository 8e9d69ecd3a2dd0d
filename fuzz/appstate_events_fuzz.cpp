// Decoded app-state mutations as the phone's patches carry them, turned into
// events (contacts, push name, mute, pin, archive, star, labels, deletions,
// NCT salt, AI-bot root secrets) by the same dispatch a synced patch goes
// through, in every collection and for both kinds of sync. The input is the
// record inside a mutation: the index JSON and the action value. Nothing may
// crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_world.h"
#include "protocol/appstate/mutation.h"

namespace kestrel::appstate {

// Forwards one mutation to dispatchAppState and drops the result. An error is an acceptable answer
// to a fuzzed record; the target looks only for crashes and hangs.
class AppStateTestPeer {
 public:
  static void Dispatch(AppStateSync& sync, const Context& ctx, const std::string& name, const Mutation& m,
                       bool full_sync) {
    (void)sync.dispatchAppState(ctx, name, m, full_sync);
  }
};

}  // namespace kestrel::appstate

namespace {

using namespace kestrel;

// Keeps the world and the sync installed on its client together, so the client lives as long as
// the sync that works on it.
struct Target {
  fuzzworld::World world;
  std::shared_ptr<appstate::AppStateSync> sync;
};

// Built on the first call and shared by every input after that, so whatever one record changes in
// the world is still there for the next. It is never deleted, so no teardown runs at exit.
Target& Get() {
  static Target* t = [] {
    // The sync starts as null because it is installed on the client of the world at its final
    // place on the heap.
    auto* made = new Target{fuzzworld::NewWorld("appstate"), nullptr};
    made->sync = appstate::InstallAppState(*made->world.client, nullptr);
    return made;
  }();
  return *t;
}

// Serializes the same message type that LLVMFuzzerTestOneInput parses, so a seed gets past the
// parser and mutations of it start from a well-formed record.
Bytes Record(const std::string& index, const WASyncd::SyncActionValue& value) {
  WASyncd::SyncActionData data;
  data.set_index(index);
  *data.mutable_value() = value;
  data.set_version(2);
  const std::string raw = data.SerializeAsString();
  return Bytes(raw.begin(), raw.end());
}

fuzzseeds::Seeds MakeSeeds() {
  const std::string alice = "15550002222@s.whatsapp.net";
  fuzzseeds::Seeds seeds;
  WASyncd::SyncActionValue v;
  v.set_timestamp(1700000000000);
  // Fills a fresh copy of v each time. Every seed thus has the timestamp and its own action only;
  // filling v itself would carry earlier actions into later seeds.
  auto with = [&](auto fill) {
    WASyncd::SyncActionValue copy = v;
    fill(copy);
    return copy;
  };
  // The raw string pieces join into a JSON array. Here it has two elements, the word contact and
  // alice's JID; the first element names the action and the rest are its arguments.
  seeds.emplace_back("contact", Record(R"(["contact",")" + alice + R"("])", with([](auto& c) {
                                  c.mutable_contactaction()->set_fullname("Alice");
                                })));
  seeds.emplace_back("push-name", Record(R"(["setting_pushName"])", with([](auto& c) {
                                    c.mutable_pushnamesetting()->set_name("Me");
                                  })));
  seeds.emplace_back("mute", Record(R"(["mute",")" + alice + R"("])", with([](auto& c) {
                               c.mutable_muteaction()->set_muted(true);
                               // Later than the timestamp set on v, so the mute ends after the
                               // time of the action.
                               c.mutable_muteaction()->set_muteendtimestamp(1800000000000);
                             })));
  seeds.emplace_back("pin", Record(R"(["pin_v1",")" + alice + R"("])", with([](auto& c) {
                              c.mutable_pinaction()->set_pinned(true);
                            })));
  seeds.emplace_back("archive", Record(R"(["archive",")" + alice + R"("])", with([](auto& c) {
                                  c.mutable_archivechataction()->set_archived(true);
                                })));
  seeds.emplace_back("star", Record(R"(["star",")" + alice + R"(","3EB0AAAA","1","0"])", with([](auto& c) {
                               c.mutable_staraction()->set_starred(true);
                             })));
  // Calling the mutable accessor is enough to mark the sub-message as present in the record, even
  // with none of its fields set.
  seeds.emplace_back("delete-for-me", Record(R"(["deleteMessageForMe",")" + alice + R"(","3EB0AAAA","1","0"])",
                                             with([](auto& c) { c.mutable_deletemessageformeaction(); })));
  seeds.emplace_back("label", Record(R"(["label_edit","1"])", with([](auto& c) {
                                c.mutable_labeleditaction()->set_name("Work");
                              })));
  seeds.emplace_back("nct-salt", Record(R"(["nct_salt_sync"])", with([](auto& c) {
                                   c.mutable_nctsaltsyncaction()->set_salt(std::string(16, 's'));
                                 })));
  return seeds;
}

}  // namespace

// libFuzzer calls this once, before the first input. The command line is left alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WASyncd::SyncActionData record;
  // Bytes that are not a valid record, or below an index that does not parse, end the run early
  // and never reach the dispatch.
  if (!record.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto index = appstate::ParseIndexJSON(record.index());
  if (!index) return 0;
  appstate::Mutation m;
  m.Index = std::move(*index);
  // One immutable copy of the action serves all the dispatches below through the shared pointer.
  m.Action = std::make_shared<const WASyncd::SyncActionValue>(record.value());
  m.Version = record.version();
  auto& t = Get();
  const Context ctx;
  // Five collections times two kinds of sync give ten dispatches per input. The collection is not
  // matched to the action, so each action is tried under every name.
  for (const char* name : {"critical_block", "critical_unblock_low", "regular", "regular_low", "regular_high"}) {
    for (bool full_sync : {false, true}) appstate::AppStateTestPeer::Dispatch(*t.sync, ctx, name, m, full_sync);
  }
  return 0;
}
