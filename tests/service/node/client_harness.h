// A protocol client wired to the simulated service over loopback: a real
// SQLite store in a temporary folder, the node router, a manual clock that
// both share, a memory logger and a recorder of every event.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/logger.h"
#include "protocol/core/client.h"
#include "store/container.h"
#include "store/sqlite_database.h"
#include "tests/service/node/node_router.h"
#include "tests/service/service.h"

namespace kestrel::sim {

class EventLog {
 public:
  void Add(const events::Event& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  template <class T>
  size_t Count() const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  // The nth event of type T (1-based), waiting a bounded real time for it.
  template <class T>
  std::optional<T> WaitFor(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<T> out;
    cv_.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (const T* t = std::get_if<T>(&e); t && ++seen == n) {
          out = *t;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.emplace_back(events::TypeName(e));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::Event> events_;
};

class HarnessDir {
 public:
  HarnessDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-client-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~HarnessDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HarnessOptions {
  bool paired = true;
  bool connect = true;  // connect and wait for Connected
};

class ClientHarness {
 public:
  explicit ClientHarness(HarnessOptions opts = {}) {
    clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    log = std::make_shared<MemoryLogger>("Client");
    ServiceOptions so;
    so.log = NewNoopLogger();
    auto started = Service::Start(so);
    if (!started) {
      ADD_FAILURE() << "service: " << started.error().Message();
      return;
    }
    service = std::move(*started);
    NodeRouterOptions ro;
    ro.clock = clock;
    router = std::make_unique<NodeRouter>(*service, ro);

    auto db = store::SqliteDatabase::Open("file:" + (dir.path() / "store.db").string() +
                                          "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
    if (!db) {
      ADD_FAILURE() << "database: " << db.error().Message();
      return;
    }
    auto c = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
    if (!c) {
      ADD_FAILURE() << "container: " << c.error().Message();
      return;
    }
    container = *c;
    if (auto st = container->Upgrade(Context()); !st) ADD_FAILURE() << "upgrade: " << st.error().Message();
    device = container->NewDevice();
    if (opts.paired) {
      device->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
      device->Account.set_details("details");
      device->Account.set_accountsignature(std::string(64, 'a'));
      device->Account.set_accountsignaturekey(std::string(32, 'k'));
      device->Account.set_devicesignature(std::string(64, 'd'));
      if (auto st = device->Save(Context()); !st) ADD_FAILURE() << "save: " << st.error().Message();
    }
    client = core::Client::NewClient(device, log);
    client->Transport.url = service->url();
    client->Transport.root_key = Bytes(service->root_public().begin(), service->root_public().end());
    client->Transport.clock = clock;
    client->AddEventHandler([this](const events::Event& e) { events.Add(e); });
    if (opts.connect) {
      if (auto st = client->Connect(); !st) {
        ADD_FAILURE() << "connect: " << st.error().Message();
        return;
      }
      if (!events.WaitFor<events::Connected>()) ADD_FAILURE() << "no Connected event";
    }
  }

  ~ClientHarness() {
    client.reset();
    router.reset();
    service.reset();
    // A wait that timed out says little by itself: the client's log says why.
    if (::testing::Test::HasFailure())
      std::cerr << "---- client log ----\n" << LogText() << "---- end of client log ----\n";
  }

  std::string LogText() const {
    std::string out;
    for (const auto& line : log->Lines()) {
      out += "[" + line.module + " " + std::string(LogLevelName(line.level)) + "] " + line.text + "\n";
    }
    return out;
  }

  // The device as the store has it now (null when it was deleted).
  std::shared_ptr<store::Device> StoredDevice() {
    auto d = container->GetDevice(Context(), *types::ParseJID("15551230000:7@s.whatsapp.net"));
    return d ? *d : nullptr;
  }

  // Nodes of this match from the client, waiting (bounded) for n of them.
  std::vector<TranscriptEntry> FromClient(const NodeMatch& m, size_t n = 1) {
    auto got = router->transcript().WaitFor(Direction::kFromClient, m, n, std::chrono::seconds(10));
    if (!got) {
      ADD_FAILURE() << "fewer than " << n << " client nodes matching " << m.String();
      return router->transcript().Matching(Direction::kFromClient, m);
    }
    return *got;
  }

  // Waits until the manual clock has n sleepers (bounded real time).
  void Sleepers(size_t n) { ASSERT_TRUE(clock->WaitForSleepers(n)) << "sleepers: " << clock->Sleepers(); }

  HarnessDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<MemoryLogger> log;
  std::unique_ptr<Service> service;
  std::unique_ptr<NodeRouter> router;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  EventLog events;
  std::unique_ptr<core::Client> client;  // last: goes first
};

// Polls (in 2 ms steps, bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kestrel::sim
