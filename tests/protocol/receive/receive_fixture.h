// The real client with its prekey, users and receiving modules against the
// simulated service, a companion whose prekeys the service holds, and
// simulated contacts that write to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "protocol/core/types/events/message.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/receive/receiver.h"
#include "protocol/social/users_adapter.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/phone/sim_mailbox.h"
#include "tests/service/phone/sim_messages.h"

namespace kestrel::receive {

inline types::JID J(std::string_view s) { return *types::ParseJID(s); }

class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server->CountStoredKeys();
    server->Install(*h.router);
    prekeys = e2e::InstallPreKeys(*h.client);
    users = social::InstallUsers(*h.client);
    receiver = InstallReceive(*h.client, prekeys, users);
    ConfigureClient();
    ASSERT_TRUE(h.client->Connect());
    ASSERT_TRUE(h.events.WaitFor<events::Connected>());
    companion = *h.device->GetID();
    ASSERT_TRUE(sim::Eventually([&] {
      auto b = server->Bundle(companion);
      return b && !b->one_time.empty();
    })) << "the companion never uploaded its prekeys";
    alice = NewContact("15550002222@s.whatsapp.net", "Alice Example");
    bob = NewContact("15550003333@s.whatsapp.net", "Bob Example");
    writer = std::make_unique<sim::SimWriter>(*server, companion);
    mailbox = std::make_shared<sim::SimMailbox>(*h.router);
  }

  // Runs before connecting.
  virtual void ConfigureClient() {}

  std::shared_ptr<sim::SimContact> NewContact(std::string_view jid, std::string name) {
    auto c = sim::SimContact::New(J(jid), std::move(name));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::shared_ptr<sim::SimContact>(std::move(*c)) : nullptr;
  }

  // Delivers and waits for the client's answer of this tag to it.
  std::optional<binary::Node> DeliverAndWait(const binary::Node& stanza, const std::string& tag) {
    EXPECT_TRUE(mailbox->Deliver(stanza));
    return WaitFor(tag, stanza);
  }

  // The nth client node of this tag for the stanza's id, waiting (bounded) for it.
  std::optional<binary::Node> WaitFor(const std::string& tag, const binary::Node& stanza, size_t n = 1) {
    std::optional<binary::Node> out;
    sim::Eventually([&] {
      auto got = sim::ClientNodesFor(*h.router, tag, stanza);
      if (got.size() >= n) out = got[n - 1];
      return out.has_value();
    });
    if (!out) ADD_FAILURE() << "no " << tag << " #" << n << " for " << sim::AttrText(stanza, "id");
    return out;
  }

  // Answers of both kinds the client gave to the stanza so far.
  size_t Answers(const binary::Node& stanza) {
    return sim::ClientNodesFor(*h.router, "ack", stanza).size() +
           sim::ClientNodesFor(*h.router, "receipt", stanza).size();
  }

  // A stanza the client handles after everything delivered before it: once
  // its receipt is in, every earlier answer is too (one handler queue, one
  // background worker, in order).
  void Settle() {
    auto marker = writer->Direct(*bob, sim::TextMessage("marker"));
    ASSERT_TRUE(marker) << marker.error().Message();
    ASSERT_TRUE(DeliverAndWait(*marker, "receipt"));
  }

  sim::ClientHarness h{sim::HarnessOptions{true, false}};
  std::shared_ptr<sim::PreKeyServer> server = std::make_shared<sim::PreKeyServer>(0);
  std::shared_ptr<e2e::PreKeys> prekeys;
  std::shared_ptr<social::UsersModule> users;
  std::shared_ptr<Receiver> receiver;
  types::JID companion;
  std::shared_ptr<sim::SimContact> alice;
  std::shared_ptr<sim::SimContact> bob;
  std::unique_ptr<sim::SimWriter> writer;
  std::shared_ptr<sim::SimMailbox> mailbox;
  TaskGroup tasks{NewNoopLogger()};  // after the harness: stopped before the router goes
};

inline std::string TextOf(const events::Message& m) { return m.Message_ ? m.Message_->conversation() : ""; }

}  // namespace kestrel::receive
