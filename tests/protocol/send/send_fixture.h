// The real client with its prekey, users, groups and sending modules against
// the simulated service: simulated devices for the own account, a contact
// with three devices and a few more, each decrypting what the client sends
// with its own Signal state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/e2e/client_binding.h"
#include "protocol/groups/groups.h"
#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"
#include "tests/service/groups/groups_service.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/send/send_service.h"
#include "tests/service/sim_crypto.h"
#include "tests/service/users/users_service.h"
#include "waAdv/WAAdv.pb.h"

namespace kestrel::send {

inline types::JID J(std::string_view s) { return *types::ParseJID(s); }

inline constexpr std::string_view kOwnPN = "15551230000";
inline constexpr std::string_view kOwnLID = "100000000000001";

// A simulated account: phone number, LID and device numbers.
struct SimAccount {
  std::string owner;
  std::string pn;
  std::string lid;
  std::vector<int> devices;
  std::vector<int> hosted;
};

inline WAWebProtobufsE2E::Message Text(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

class SendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    prekey_server->CountStoredKeys();
    prekey_server->Install(*h.router);
    SignDevice();
    prekeys = e2e::InstallPreKeys(*h.client);
    users = social::InstallUsers(*h.client);
    groups = groups::InstallGroups(*h.client);
    sender = InstallSend(*h.client, prekeys, users, groups);
    ASSERT_TRUE(h.client->Connect());
    ASSERT_TRUE(h.events.WaitFor<events::Connected>());
    companion = *h.device->GetID();
    ASSERT_TRUE(sim::Eventually([&] {
      auto b = prekey_server->Bundle(companion);
      return b && !b->one_time.empty();
    })) << "the companion never uploaded its prekeys";
    // The own account: the phone, another companion and this device (7).
    AddAccount({"self", std::string(kOwnPN), std::string(kOwnLID), {0, 3, 7}, {}});
    AddAccount({"alice", "15550002222", "100000000000222", {0, 1, 2}, {}});
  }

  void TearDown() override {
    EXPECT_EQ(service.Violations(), std::vector<std::string>{});
    EXPECT_FALSE(sender->SendLockHeld());
    // No node may reach the services below once they start to go.
    h.client->Disconnect();
  }

  // A valid identity as the phone signs it at pairing, so that the service
  // can check the device-identity node the client sends.
  void SignDevice() {
    auto account = sim::NewCurveKeyPair();
    ASSERT_TRUE(account);
    WAAdv::ADVDeviceIdentity details;
    details.set_rawid(1);
    details.set_timestamp(1700000000);
    details.set_keyindex(1);
    const std::string raw_details = details.SerializeAsString();
    const auto& identity = h.device->IdentityKey.Pub;
    auto cat = [](std::initializer_list<ByteView> parts) {
      Bytes out;
      for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    const Bytes account_prefix{0x06, 0x00}, device_prefix{0x06, 0x01};
    auto account_sig = sim::CurveSign(account->priv, cat({account_prefix, AsBytes(raw_details), identity}));
    ASSERT_TRUE(account_sig);
    auto device_sig =
        sim::CurveSign(h.device->IdentityKey.Priv, cat({device_prefix, AsBytes(raw_details), identity, account->pub}));
    ASSERT_TRUE(device_sig);
    h.device->Account.set_details(raw_details);
    h.device->Account.set_accountsignaturekey(std::string(account->pub.begin(), account->pub.end()));
    h.device->Account.set_accountsignature(std::string(account_sig->begin(), account_sig->end()));
    h.device->Account.set_devicesignature(std::string(device_sig->begin(), device_sig->end()));
    ASSERT_TRUE(h.device->Save(Context()));
  }

  // Every device but this one gets a simulated device under both its names.
  void AddAccount(const SimAccount& a) {
    sim::SimUser user;
    user.pn = a.pn;
    user.lid = a.lid;
    user.devices = a.devices;
    user.hosted = a.hosted;
    users_service.AddUser(user);
    for (int d : a.devices) {
      if (a.owner == "self" && d == 7) continue;
      const bool hosted = std::find(a.hosted.begin(), a.hosted.end(), d) != a.hosted.end();
      auto dev = static_cast<uint16_t>(d);
      types::JID pn(a.pn, 0, dev, 0, std::string(hosted ? types::kHostedServer : types::kDefaultUserServer));
      types::JID lid(a.lid, 0, dev, 0, std::string(hosted ? types::kHostedLIDServer : types::kHiddenUserServer));
      auto contact = sim::SimContact::New(lid, a.owner);
      ASSERT_TRUE(contact) << contact.error().Message();
      std::shared_ptr<sim::SimContact> shared(std::move(*contact));
      devices[a.owner].push_back(shared);
      service.AddDevice(sim::SimSendDevice{a.owner, shared, {lid, pn}, hosted});
    }
  }

  // Sends and expects success.
  SendResponse MustSend(const types::JID& to, const WAWebProtobufsE2E::Message& msg, SendOptions opts = {}) {
    auto resp = sender->SendMessage(Context(), to, msg, {opts});
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    return resp ? *resp : SendResponse{};
  }

  // The delivered stanza; fails the test when the service never answered it.
  sim::DeliveredStanza Delivered(const std::string& id) {
    auto d = service.Delivered(id);
    if (!d) {
      ADD_FAILURE() << "the service never saw " << id;
      return {};
    }
    return *d;
  }

  sim::ClientHarness h{sim::HarnessOptions{true, false}};
  std::shared_ptr<sim::PreKeyServer> prekey_server = std::make_shared<sim::PreKeyServer>(0);
  sim::UsersService users_service{*h.router, "https://127.0.0.1:1/"};
  sim::GroupsService groups_service{*h.router};
  sim::SendService service{*h.router, *prekey_server, J("15551230000:7@s.whatsapp.net"), J("100000000000001:7@lid")};
  std::shared_ptr<e2e::PreKeys> prekeys;
  std::shared_ptr<social::UsersModule> users;
  std::shared_ptr<groups::Groups> groups;
  std::shared_ptr<Sender> sender;
  types::JID companion;
  std::map<std::string, std::vector<std::shared_ptr<sim::SimContact>>> devices;
};

}  // namespace kestrel::send
