// A ClientHost that records what pairing sends and emits, over a real SQLite
// device; tasks run inline so that each test reads the outcome at once.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "protocol/core/pairing/client_host.h"
#include "store/container.h"
#include "store/sqlite_database.h"

namespace kestrel::pairing {

class FakeHost final : public ClientHost {
 public:
  FakeHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-pairing-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    auto db = store::SqliteDatabase::Open("file:" + (dir_ / "store.db").string() + "?_pragma=foreign_keys(1)");
    EXPECT_TRUE(db);
    auto c = store::Container::NewWithDB(*db, "sqlite3", nullptr);
    EXPECT_TRUE(c);
    container = *c;
    EXPECT_TRUE(container->Upgrade(Context()));
    device = container->NewDevice();
  }
  ~FakeHost() override {
    device.reset();
    (void)container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const LoggerPtr& Log() override { return log_; }
  std::shared_ptr<store::Device> Device() override { return device; }
  ClockPtr Clock() override { return clock; }
  Result<binary::Node> SendIQ(const Context&, core::InfoQuery query) override {
    iqs.push_back(query);
    if (iq_answer) return iq_answer(iqs.back());
    return binary::Node{"iq", {{"type", std::string("result")}}, {}};
  }
  Status SendNode(const Context&, const binary::Node& node) override {
    sent.push_back(node);
    if (fail_send_after >= 0 && static_cast<int>(sent.size()) > fail_send_after) {
      return Fail(Error::New("websocket not connected"));
    }
    return Ok();
  }
  bool DispatchEvent(const events::Event& event) override {
    emitted.push_back(event);
    return false;
  }
  void Go(std::string, std::function<void(const Context&)> fn) override { fn(Context()); }
  void Disconnect() override { ++disconnects; }
  void SetPaired(bool p) override { paired = p; }
  void SetServerTimeOffset(std::chrono::seconds offset) override { server_time_offset = offset; }
  void ExpectPairingDisconnect() override { expect_disconnect = true; }
  void SendUnifiedSession() override { ++unified_sessions; }
  void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) override {
    mappings.emplace_back(first, second);
    (void)device->LIDs->PutLIDMapping(ctx, first, second);
  }

  template <class T>
  std::vector<T> Events() const {
    std::vector<T> out;
    for (const auto& e : emitted) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  std::shared_ptr<store::Container> container;
  ClockPtr clock = RealClock();
  std::shared_ptr<store::Device> device;
  std::vector<core::InfoQuery> iqs;
  std::function<Result<binary::Node>(const core::InfoQuery&)> iq_answer;
  std::vector<binary::Node> sent;
  int fail_send_after = -1;
  std::vector<events::Event> emitted;
  int disconnects = 0;
  bool paired = true;
  bool expect_disconnect = false;
  int unified_sessions = 0;
  std::optional<std::chrono::seconds> server_time_offset;
  std::vector<std::pair<types::JID, types::JID>> mappings;
  std::shared_ptr<MemoryLogger> memory_log = std::make_shared<MemoryLogger>();

 private:
  std::filesystem::path dir_;
  LoggerPtr log_ = memory_log;
};

}  // namespace kestrel::pairing
