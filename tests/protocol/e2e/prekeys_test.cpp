#include "protocol/e2e/prekeys.h"

#include <gtest/gtest.h>

#include "../core/pairing/fake_host.h"

namespace kestrel::e2e {
namespace {

using binary::Node;
using binary::Nodes;
using pairing::FakeHost;

types::JID J(std::string_view s) { return *types::ParseJID(s); }

// Plays the server's prekey side: a scripted count and a record of uploads.
class PreKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.clock = clock;
    host.device->ID = J("1111:5@s.whatsapp.net");
    host.device->Account.set_details("details");
    host.device->Account.set_accountsignature(std::string(64, 'a'));
    host.device->Account.set_accountsignaturekey(std::string(32, 'k'));
    host.device->Account.set_devicesignature(std::string(64, 'd'));
    auto st = host.device->Save(Context());
    ASSERT_TRUE(st) << st.error().Message();
    host.iq_answer = [this](const core::InfoQuery& q) -> Result<Node> {
      const Node& first = std::get<Nodes>(q.Content).at(0);
      if (q.Type == "get" && first.Tag == "count") {
        return Node{"iq", {}, Nodes{Node{"count", {{"value", std::to_string(server_count)}}, {}}}};
      }
      if (q.Type == "set") {
        if (fail_upload) return Fail(Error::New("info query timed out"));
        uploads.push_back(std::get<Nodes>(q.Content));
        return Node{"iq", {{"type", std::string("result")}}, {}};
      }
      return fetch_answer;
    };
  }

  size_t UploadedKeys(size_t i) { return uploads.at(i).at(3).GetChildren().size(); }
  Node Notification(int value) {
    return Node{"notification", {{"from", types::kServerJID}, {"type", std::string("encrypt")}},
                Nodes{Node{"count", {{"value", std::to_string(value)}}, {}}}};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeHost host;
  PreKeys prekeys{host};
  int server_count = 0;
  bool fail_upload = false;
  std::vector<Nodes> uploads;
  Node fetch_answer;
};

TEST_F(PreKeysTest, InitialUploadIs812RisingIds) {
  prekeys.uploadPreKeys(Context(), true);
  ASSERT_EQ(uploads.size(), 1u);
  const Nodes& list = uploads[0].at(3).GetChildren();
  ASSERT_EQ(list.size(), 812u);
  uint32_t previous = 0;
  for (const auto& key : list) {
    auto pk = nodeToPreKey(key);
    ASSERT_TRUE(pk);
    EXPECT_GT(pk->KeyID, previous);
    previous = pk->KeyID;
  }
  EXPECT_EQ(*host.device->PreKeys->UploadedPreKeyCount(Context()), 812);
  EXPECT_TRUE(prekeys.PreKeysUploaded.IsSet());
  EXPECT_TRUE(host.memory_log->Contains("Uploading 812 new prekeys to server"));
  EXPECT_TRUE(host.memory_log->Contains("Got response to uploading prekeys"));

  // The next batch continues above the first one.
  clock->Advance(std::chrono::minutes(11));
  prekeys.uploadPreKeys(Context(), false);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_GT(nodeToPreKey(uploads[1].at(3).GetChildren().front())->KeyID, previous);
}

TEST_F(PreKeysTest, LowCountNotificationUploads50AndFiveDoesNot) {
  prekeys.handleEncryptNotification(Context(), Notification(5));
  EXPECT_TRUE(uploads.empty());
  prekeys.handleEncryptNotification(Context(), Notification(4));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(UploadedKeys(0), 50u);
  EXPECT_TRUE(host.memory_log->Contains("Got prekey count from server: "));
}

TEST_F(PreKeysTest, GuardWindowCancelsOnlyWhenTheServerHasEnough) {
  prekeys.handleEncryptNotification(Context(), Notification(4));
  ASSERT_EQ(uploads.size(), 1u);
  clock->Advance(std::chrono::minutes(5));
  server_count = 50;
  prekeys.handleEncryptNotification(Context(), Notification(4));
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(host.memory_log->Contains("Canceling prekey upload request due to likely race condition"));
  server_count = 49;
  prekeys.handleEncryptNotification(Context(), Notification(4));
  EXPECT_EQ(uploads.size(), 2u);
  clock->Advance(std::chrono::minutes(11));
  server_count = 50;
  prekeys.uploadPreKeys(Context(), false);
  EXPECT_EQ(uploads.size(), 3u);
}

TEST_F(PreKeysTest, FailedUploadMarksNothing) {
  fail_upload = true;
  prekeys.uploadPreKeys(Context(), false);
  EXPECT_EQ(*host.device->PreKeys->UploadedPreKeyCount(Context()), 0);
  EXPECT_FALSE(prekeys.PreKeysUploaded.IsSet());
  EXPECT_TRUE(host.memory_log->Contains("Failed to send request to upload prekeys: info query timed out"));
}

TEST_F(PreKeysTest, BadCountNotificationIsLogged) {
  prekeys.handleEncryptNotification(
      Context(), Node{"notification", {{"from", types::kServerJID}}, Nodes{Node{"count", {}, {}}}});
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(host.memory_log->Contains("Didn't get number of OTKs left in encryption notification"));
}

TEST_F(PreKeysTest, ServerCountErrors) {
  server_count = 17;
  EXPECT_EQ(*prekeys.getServerPreKeyCount(Context()), 17);
  host.iq_answer = [](const core::InfoQuery&) -> Result<Node> { return Fail(Error::New("info query timed out")); };
  auto failed = prekeys.getServerPreKeyCount(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get prekey count on server: info query timed out");
}

Node UserAnswer(std::string jid, bool good) {
  Nodes children = {Node{"registration", {}, Bytes{0, 0, 0, 9}}, Node{"identity", {}, Bytes(32, 1)},
                    Node{"skey", {}, Nodes{Node{"id", {}, Bytes{0, 0, 1}}, Node{"value", {}, Bytes(32, 2)},
                                           Node{"signature", {}, Bytes(64, 3)}}}};
  if (!good) children.erase(children.begin() + 1);
  return Node{"user", {{"jid", J(jid)}}, std::move(children)};
}

TEST_F(PreKeysTest, FetchMapsEachUser) {
  fetch_answer = Node{"iq", {}, Nodes{Node{"list", {}, Nodes{UserAnswer("2222:1@s.whatsapp.net", true),
                                                             UserAnswer("2222:2@s.whatsapp.net", false),
                                                             Node{"other", {}, {}}}}}};
  std::vector<types::JID> want = {J("2222:1@s.whatsapp.net"), J("2222:2@s.whatsapp.net"), J("2222:3@s.whatsapp.net")};
  auto resp = prekeys.fetchPreKeys(Context(), want);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->size(), 2u);
  EXPECT_TRUE(resp->at(want[0]).bundle);
  EXPECT_EQ(resp->at(want[0]).bundle->DeviceID, 1u);
  EXPECT_FALSE(resp->at(want[0]).err);
  EXPECT_EQ(resp->at(want[1]).err->Message(), "invalid identity key in prekey response");

  const Node& key = std::get<Nodes>(host.iqs.back().Content).at(0);
  EXPECT_EQ(host.iqs.back().Namespace, "encrypt");
  EXPECT_EQ(host.iqs.back().Type, "get");
  ASSERT_EQ(key.GetChildren().size(), 3u);
  EXPECT_EQ(key.GetChildren()[2], (Node{"user", {{"jid", want[2]}, {"reason", std::string("identity")}}, {}}));

  auto no_error = prekeys.fetchPreKeysNoError(Context(), want);
  EXPECT_EQ(no_error.size(), 1u);
  EXPECT_TRUE(host.memory_log->Contains("Failed to fetch prekey for 2222:2@s.whatsapp.net: invalid identity key"));

  size_t sent = host.iqs.size();
  EXPECT_TRUE(prekeys.fetchPreKeysNoError(Context(), {}).empty());
  EXPECT_EQ(host.iqs.size(), sent);

  fetch_answer = Node{"iq", {}, {}};
  auto empty = prekeys.fetchPreKeys(Context(), want);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "got empty response to prekey request");
}

TEST_F(PreKeysTest, IdentityChangeDeletesEverythingOfThatUser) {
  auto& ids = *host.device->Identities;
  auto& sessions = *host.device->Sessions;
  store::Key32 key{};
  key.fill(4);
  ASSERT_TRUE(ids.PutIdentity(Context(), "3333:0", key));
  ASSERT_TRUE(ids.PutIdentity(Context(), "3333:4", key));
  ASSERT_TRUE(ids.PutIdentity(Context(), "4444:0", key));
  ASSERT_TRUE(sessions.PutSession(Context(), "3333:4", Bytes{1}));
  prekeys.handleEncryptNotification(
      Context(), Node{"notification", {{"from", J("3333@s.whatsapp.net")}, {"t", std::string("1700000000")}},
                      Nodes{Node{"identity", {}, {}}}});
  store::Key32 other{};
  EXPECT_TRUE(*ids.IsTrustedIdentity(Context(), "3333:0", other));
  EXPECT_TRUE(*ids.IsTrustedIdentity(Context(), "3333:4", other));
  EXPECT_FALSE(*ids.IsTrustedIdentity(Context(), "4444:0", other));
  EXPECT_FALSE(*sessions.HasSession(Context(), "3333:4"));
  auto ev = host.Events<events::IdentityChange>();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].JID, J("3333@s.whatsapp.net"));
  EXPECT_FALSE(ev[0].Implicit);
  EXPECT_EQ(ev[0].Timestamp, std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000));
}

TEST_F(PreKeysTest, ClearUntrustedIdentityIsPerDevice) {
  store::Key32 key{};
  key.fill(4);
  ASSERT_TRUE(host.device->Identities->PutIdentity(Context(), "5555:2", key));
  ASSERT_TRUE(host.device->Identities->PutIdentity(Context(), "5555:3", key));
  ASSERT_TRUE(host.device->Sessions->PutSession(Context(), "5555:2", Bytes{1}));
  ASSERT_TRUE(prekeys.clearUntrustedIdentity(Context(), J("5555:2@s.whatsapp.net")));
  store::Key32 other{};
  EXPECT_TRUE(*host.device->Identities->IsTrustedIdentity(Context(), "5555:2", other));
  EXPECT_FALSE(*host.device->Identities->IsTrustedIdentity(Context(), "5555:3", other));
  EXPECT_FALSE(*host.device->Sessions->HasSession(Context(), "5555:2"));
  auto ev = host.Events<events::IdentityChange>();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].JID, J("5555:2@s.whatsapp.net"));
  EXPECT_TRUE(ev[0].Implicit);
}

}  // namespace
}  // namespace kestrel::e2e
