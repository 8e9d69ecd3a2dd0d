// The real client with media transfer and app-state sync installed, against
// the simulated service with its app-state server and a media host.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/appstate/app_state_sync.h"
#include "protocol/media/client_adapter.h"
#include "tests/service/appstate/appstate_server.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::appstate {

class AppStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = sim::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().Message();
    auto started = sim::MediaServer::Start(*tls);
    ASSERT_TRUE(started);
    media_server = std::move(*started);
    ASSERT_TRUE(h.client);
    h.client->Transport.extra_ca_pem = tls->ca_pem;
    conn = sim::MediaConnScript::Install(*h.router, sim::MediaConnAnswer{{media_server->host()}});
    server = std::make_unique<sim::AppStateServer>(*h.router, *media_server);
    server->AddKey("main");
    sync = InstallAppState(*h.client, media::InstallMedia(*h.client));
    // Key requests run on the client's worker, which may outlive the fixture's other members.
    sync->SendPeerMessage = [sent = peer](const Context&, const WAWebProtobufsE2E::Message& m) -> Status {
      std::lock_guard<std::mutex> g(sent->mu);
      sent->messages.push_back(m);
      return Ok();
    };
  }

  void TearDown() override {
    for (const auto& v : server->Violations()) ADD_FAILURE() << "service: " << v;
  }

  static sim::SimSyncMutation Set(std::vector<std::string> index, WASyncd::SyncActionValue value) {
    sim::SimSyncMutation m;
    m.index = std::move(index);
    m.value = std::move(value);
    return m;
  }
  static sim::SimSyncMutation Remove(std::vector<std::string> index) {
    sim::SimSyncMutation m;
    m.remove = true;
    m.index = std::move(index);
    return m;
  }
  static WASyncd::SyncActionValue Contact(const std::string& first, const std::string& full) {
    WASyncd::SyncActionValue v;
    v.set_timestamp(1700000000123);
    v.mutable_contactaction()->set_firstname(first);
    v.mutable_contactaction()->set_fullname(full);
    return v;
  }
  static WASyncd::SyncActionValue Mute(bool muted, int64_t end) {
    WASyncd::SyncActionValue v;
    v.set_timestamp(1700000000456);
    v.mutable_muteaction()->set_muted(muted);
    v.mutable_muteaction()->set_muteendtimestamp(end);
    return v;
  }

  uint64_t StoredVersion(const std::string& name) {
    auto v = h.device->AppState->GetAppStateVersion(Context(), name);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? v->first : 0;
  }
  store::ContactInfo ContactOf(const std::string& jid) {
    auto c = h.device->Contacts->GetContact(Context(), *types::ParseJID(jid));
    EXPECT_TRUE(c);
    return c ? *c : store::ContactInfo{};
  }
  store::LocalChatSettings SettingsOf(const std::string& jid) {
    auto s = h.device->ChatSettings->GetChatSettings(Context(), *types::ParseJID(jid));
    EXPECT_TRUE(s);
    return s ? *s : store::LocalChatSettings{};
  }
  // Gives the client all keys the server has (a spontaneous share) and waits for the fetches.
  void ShareKeys(const std::vector<std::string>& names = {}) {
    sync->handleAppStateSyncKeyShare(Context(), server->KeyShare(names));
  }
  size_t PeerMessages() {
    std::lock_guard<std::mutex> g(peer->mu);
    return peer->messages.size();
  }

  sim::ClientHarness h;
  std::unique_ptr<sim::MediaServer> media_server;
  std::shared_ptr<sim::MediaConnScript> conn;
  std::unique_ptr<sim::AppStateServer> server;
  std::shared_ptr<AppStateSync> sync;
  struct PeerLog {
    std::mutex mu;
    std::vector<WAWebProtobufsE2E::Message> messages;
  };
  std::shared_ptr<PeerLog> peer = std::make_shared<PeerLog>();
};

}  // namespace kestrel::appstate
