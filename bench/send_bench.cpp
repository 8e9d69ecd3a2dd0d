// Fan-out of one message to 3000 devices that already have sessions (LID
// lookup, session prefetch, padding, encryption, `to` nodes, session write
// back) as a ratio to the Signal library encrypting the same plaintext for
// the same sessions with the same one read and one write of the sessions
// ("x_raw_encrypt"), the two sides taking turns going first; and the memory
// one fan-out takes: its resident peak ("peak_KiB") and what its result
// holds afterwards ("held_KiB").
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "protocol/e2e/padding.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/send/fan_out.h"
#include "store/container.h"
#include "store/sqlite_database.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::send {
namespace {

constexpr int kDevices = 3000;

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench send: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void Must(Status st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Message());
}

// A field of /proc/self/status in KiB: "RssAnon:" heap, "VmRSS:" all resident, "VmHWM:" its peak.
double StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::char_traits<char>::length(key)));
  }
  return 0;
}

// Starts a new resident peak from what is resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The identity fields a linked device has (their values do not matter here).
void Linked(store::Device& d) {
  d.Account.set_details("details");
  d.Account.set_accountsignature(std::string(64, 'a'));
  d.Account.set_accountsignaturekey(std::string(32, 'k'));
  d.Account.set_devicesignature(std::string(64, 'd'));
}

// A companion with sessions to kDevices LID devices (1000 users, 3 devices
// each), all opened from one contact's bundle.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("no temporary folder");
    dir = tmpl;
    auto db = Must(store::SqliteDatabase::Open("file:" + (dir / "store.db").string() + "?_pragma=foreign_keys(1)"),
                   "database");
    container = Must(store::Container::NewWithDB(db, "sqlite3", NewNoopLogger()), "container");
    Must(container->Upgrade(Context()), "upgrade");
    companion = container->NewDevice();
    companion->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
    companion->LID = *types::ParseJID("100000000000001:7@lid");
    Linked(*companion);
    Must(companion->Save(Context()), "save companion");
    contact = container->NewDevice();
    contact->ID = *types::ParseJID("15550002222@s.whatsapp.net");
    Linked(*contact);
    Must(contact->Save(Context()), "save contact");

    auto one_time = Must(contact->PreKeys->GetOrGenPreKeys(Context(), 1), "prekeys");
    e2e::PreKeyBundle bundle;
    bundle.RegistrationID = contact->RegistrationID;
    bundle.PreKeyID = one_time.at(0).KeyID;
    bundle.PreKeyPub = one_time.at(0).KeyPair.Pub;
    bundle.SignedPreKeyID = contact->SignedPreKey.KeyID;
    bundle.SignedPreKeyPub = contact->SignedPreKey.KeyPair.Pub;
    bundle.SignedPreKeySignature = *contact->SignedPreKey.Signature;
    bundle.IdentityKey = contact->IdentityKey.Pub;
    auto store = Must(e2e::SignalStore::New(*companion, Context()), "store");
    for (int i = 0; i < kDevices; ++i) {
      types::JID d(std::to_string(200000000000000 + i / 3), 0, static_cast<uint16_t>(i % 3), 0,
                   std::string(types::kHiddenUserServer));
      bundle.DeviceID = d.Device;
      Must(e2e::ProcessPreKeyBundle(store, d.SignalAddress(), bundle), "session");
      devices.push_back(d);
      addresses.push_back(d.SignalAddress().String());
    }
    WAWebProtobufsE2E::Message m;
    m.set_conversation("a message of ordinary length for a group of many members");
    const std::string raw = m.SerializeAsString();
    plaintext.assign(raw.begin(), raw.end());
    host.device = companion;
    host.log = NewNoopLogger();
  }

  ~World() {
    (void)container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  double RawSeconds() {
    const auto start = SteadyClock::now();
    auto cached = Must(companion->WithCachedSessions(Context(), addresses), "prefetch");
    auto store = Must(e2e::SignalStore::New(*companion, cached.second), "store");
    for (const auto& d : devices) {
      auto padded = Must(e2e::padMessage(plaintext), "pad");
      benchmark::DoNotOptimize(Must(e2e::EncryptMessage(store, d.SignalAddress(), padded), "raw encrypt"));
    }
    Must(companion->PutCachedSessions(cached.second), "write back");
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  }

  // held_kib: heap the result holds; peak_kib: the most the fan-out had resident above where it started.
  double FanOutSeconds(double& held_kib, double& peak_kib) {
    const double before = StatusKiB("RssAnon:");
    const double resident = StatusKiB("VmRSS:");
    ResetPeak();
    const auto start = SteadyClock::now();
    auto out =
        Must(encryptMessageForDevices(host, Context(), devices, "3EB0BENCH", {}, plaintext, std::nullopt), "fan-out");
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    held_kib = StatusKiB("RssAnon:") - before;
    peak_kib = StatusKiB("VmHWM:") - resident;
    if (out.to_nodes.size() != devices.size()) Die("not every device was encrypted for");
    return secs;
  }

  std::filesystem::path dir;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> companion;
  std::shared_ptr<store::Device> contact;
  std::vector<types::JID> devices;
  std::vector<std::string> addresses;
  Bytes plaintext;
  FanOutHost host;
};

void BM_FanOut3000Devices(benchmark::State& state) {
  World world;
  double raw = 0;
  double fan = 0;
  double held = 0, peak = 0;
  bool raw_first = false;  // the first fan-out meets a heap that the raw side has not warmed
  for (auto _ : state) {
    if (raw_first) raw += world.RawSeconds();
    double h = 0, p = 0;
    fan += world.FanOutSeconds(h, p);
    held = std::max(held, h);
    peak = std::max(peak, p);
    if (!raw_first) raw += world.RawSeconds();
    raw_first = !raw_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw * 1000 / n;
  state.counters["fanout_ms"] = fan * 1000 / n;
  state.counters["x_raw_encrypt"] = raw > 0 ? fan / raw : 0;
  state.counters["peak_KiB"] = peak;
  state.counters["held_KiB"] = held;
}
BENCHMARK(BM_FanOut3000Devices)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::send

BENCHMARK_MAIN();
