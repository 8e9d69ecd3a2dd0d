// The prekey top-ups of a linked client against the service's prekey server,
// over loopback, with the manual clock for the guard window.
#include <gtest/gtest.h>

#include "protocol/e2e/client_binding.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/phone/prekey_server.h"

namespace kestrel::e2e {
namespace {

using binary::Node;
using binary::Nodes;

const sim::NodeMatch kUpload{"iq", "encrypt", "set", "registration", ""};

class PreKeysOverTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough keys already uploaded, so that the connect itself uploads nothing.
    auto keys = h.device->PreKeys->GetOrGenPreKeys(Context(), kWantedPreKeyCount);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(h.device->PreKeys->MarkPreKeysAsUploaded(Context(), keys->back().KeyID));
    server->Install(*h.router);
    prekeys = InstallPreKeys(*h.client);
    ASSERT_TRUE(h.client->Connect());
    ASSERT_TRUE(h.events.WaitFor<events::Connected>());
    ASSERT_TRUE(h.log->Contains("Database has 50 prekeys, server says we have 100"));
  }

  Status Notify(int value) {
    return h.router->Push(Node{"notification",
                               {{"from", types::kServerJID},
                                {"type", std::string("encrypt")},
                                {"id", "enc-" + std::to_string(++notifications)}},
                               Nodes{Node{"count", {{"value", std::to_string(value)}}, {}}}});
  }

  size_t Uploads() { return h.router->transcript().Matching(sim::Direction::kFromClient, kUpload).size(); }

  sim::ClientHarness h{sim::HarnessOptions{true, false}};
  std::shared_ptr<sim::PreKeyServer> server = std::make_shared<sim::PreKeyServer>(100);
  std::shared_ptr<PreKeys> prekeys;
  int notifications = 0;
};

TEST_F(PreKeysOverTheService, LowCountUploadsFiftyAndTheGuardHoldsForTenMinutes) {
  const types::JID self = *h.device->GetID();
  EXPECT_EQ(Uploads(), 0u);

  // The server is nearly out: one ordinary batch.
  server->SetCount(4);
  ASSERT_TRUE(Notify(4));
  auto first = h.FromClient(kUpload);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].node.GetChildren().at(3).GetChildren().size(), 50u);
  ASSERT_TRUE(sim::Eventually([&] { return prekeys->PreKeysUploaded.IsSet(); }));
  EXPECT_EQ(server->Problems(), std::vector<std::string>{});
  EXPECT_EQ(server->Bundle(self)->one_time.size(), 50u);
  EXPECT_EQ(*h.device->PreKeys->UploadedPreKeyCount(Context()), 100);

  // Another low count inside the window while the server holds 50: nothing.
  server->SetCount(50);
  ASSERT_TRUE(Notify(3));
  ASSERT_TRUE(
      sim::Eventually([&] { return h.log->Contains("Canceling prekey upload request due to likely race condition"); }));
  EXPECT_EQ(Uploads(), 1u);

  // Once the window is over the same notification uploads again, with new ids.
  h.clock->Advance(kPreKeyUploadGuard + std::chrono::seconds(1));
  ASSERT_TRUE(Notify(3));
  auto second = h.FromClient(kUpload, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].node.GetChildren().at(3).GetChildren().size(), 50u);
  ASSERT_TRUE(sim::Eventually([&] { return *h.device->PreKeys->UploadedPreKeyCount(Context()) == 150; }));
  EXPECT_EQ(server->Problems(), std::vector<std::string>{});
  EXPECT_EQ(server->Bundle(self)->uploads, 2u);
}

}  // namespace
}  // namespace kestrel::e2e
