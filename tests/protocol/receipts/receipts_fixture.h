// The real client with its receiving, sending and receipt modules against the
// simulated service: the own account, a contact with three devices, the
// members of a group, and a stranger, each a simulated device with its own
// Signal state that asks for retries and decrypts the answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/receipts/receipts.h"
#include "protocol/receive/receiver.h"
#include "tests/protocol/send/send_fixture.h"
#include "tests/service/phone/sim_mailbox.h"
#include "tests/service/phone/sim_messages.h"
#include "tests/service/phone/sim_receipts.h"
#include "tests/service/send/sim_retry.h"

namespace kestrel::receipts {

using send::J;
using send::Text;

inline const types::JID kAliceLID = J("100000000000222@lid");
inline const types::JID kGroup = J("120363000000000001@g.us");

class ReceiptsFixture : public send::SendFixture {
 protected:
  void SetUp() override {
    send::SendFixture::SetUp();
    AddAccount({"bob", "15550003333", "100000000000333", {0}, {}});
    AddAccount({"erin", "15550007777", "100000000000777", {0}, {}});
    sim::SimGroup g;
    g.id = "120363000000000001";
    g.subject = "Three";
    g.creator = "15550002222@s.whatsapp.net";
    g.members = {{"15551230000@s.whatsapp.net", "100000000000001@lid", "", ""},
                 {"15550002222@s.whatsapp.net", "100000000000222@lid", "admin", ""},
                 {"15550003333@s.whatsapp.net", "100000000000333@lid", "", ""}};
    groups_service.AddGroup(g);
    service.SetGroupOwners(kGroup.String(), {"self", "alice", "bob"});
    receiver = receive::InstallReceive(*h.client, prekeys, users);
    receipts = InstallReceipts(*h.client, sender, prekeys, groups);
    writer = std::make_unique<sim::SimWriter>(*prekey_server, companion);
  }

  // Waits for the nth answer to retry receipts for id from the device.
  std::optional<sim::RetryAnswer> WaitAnswer(const std::string& id, const types::JID& device, size_t n = 1) {
    std::optional<sim::RetryAnswer> out;
    sim::Eventually([&] {
      size_t seen = 0;
      for (auto& a : retry.Answers(id)) {
        if (a.device == device && ++seen == n) out = a;
      }
      return out.has_value();
    });
    return out;
  }
  size_t AnswersFrom(const std::string& id, const types::JID& device) {
    size_t n = 0;
    for (auto& a : retry.Answers(id)) n += a.device == device ? 1 : 0;
    return n;
  }

  std::shared_ptr<receive::Receiver> receiver;
  std::shared_ptr<Receipts> receipts;
  std::unique_ptr<sim::SimWriter> writer;
  sim::SimRetry retry{*h.router, service, J("100000000000001:7@lid"), J("15551230000:7@s.whatsapp.net")};
};

}  // namespace kestrel::receipts
