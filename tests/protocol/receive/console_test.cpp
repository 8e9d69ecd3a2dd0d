// The console phone of kestrel-sim: a typed pairing code links a client, and
// "write" / "group" make the simulated contacts write to it.
#include <sstream>

#include "protocol/core/pairing/client_adapter.h"
#include "tests/protocol/receive/receive_fixture.h"
#include "tests/service/phone/pair_device_answer.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/phone/phone_service.h"

namespace kestrel::receive {
namespace {

class ConsoleWriting : public ReceiveFixture {};

// Six console lines go in, but only the first four lead to a message; the last two show the
// answers to an unknown name and to a missing text. What was printed is checked first, then what
// reached the client as events.
TEST_F(ConsoleWriting, ContactsWriteOneToOneAndInTheGroup) {
  auto console = std::make_shared<sim::ConsoleContacts>();
  console->prekeys = server.get();
  console->contacts = {alice, bob};
  console->own_phone = NewContact("15551230000@s.whatsapp.net", "");
  // The console gets its own mailbox on the same router, so the last check has to ask this one and
  // not the fixture's.
  console->mailbox = std::make_shared<sim::SimMailbox>(*h.router);
  sim::PairSuccessOptions options;
  options.device_jid = companion;
  sim::SimPhone phone;
  std::istringstream in(
      "write alice hello from alice\n"
      "group Bob hello group\n"
      "group bob again\n"
      "mine alice typed on the phone\n"
      "write nobody hi\n"
      "write alice\n");
  std::ostringstream out;
  sim::RunConsolePhone(*h.router, phone, options, in, out, console.get());
  const std::string text = out.str();
  EXPECT_NE(text.find("phone: alice wrote\n"), std::string::npos) << text;
  EXPECT_NE(text.find("phone: Bob wrote in 120363000000000001@g.us\n"), std::string::npos) << text;
  EXPECT_NE(text.find("phone: you wrote to alice\n"), std::string::npos) << text;
  EXPECT_NE(text.find("phone: no contact \"nobody\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("phone: usage: write NAME TEXT\n"), std::string::npos) << text;

  std::vector<std::string> texts;
  // Each poll starts over with an empty list, otherwise texts from an earlier poll would be
  // counted twice. The target is 4 texts, not 4 events: the first group message also raises an
  // event for its key distribution, which has no text and is skipped.
  ASSERT_TRUE(sim::Eventually([&] {
    texts.clear();
    for (size_t i = 1; i <= h.events.Count<events::Message>(); ++i) {
      auto m = h.events.WaitFor<events::Message>(i, std::chrono::milliseconds(0));
      if (m && !TextOf(*m).empty()) {
        texts.push_back(std::string(m->Info.IsFromMe ? "me " : "") + m->Info.Chat.String() + " " + TextOf(*m));
      }
    }
    return texts.size() == 4;
  })) << texts.size();
  EXPECT_EQ(texts, (std::vector<std::string>{"15550002222@s.whatsapp.net hello from alice",
                                             "120363000000000001@g.us hello group", "120363000000000001@g.us again",
                                             "me 15550002222@s.whatsapp.net typed on the phone"}));
  // Polled because the client's answers may reach the mailbox later than the events reach the log.
  EXPECT_TRUE(sim::Eventually([&] { return console->mailbox->Pending().empty(); }));
}

// Two codes are typed, one per input line. The right one is put together from characters 0 to 3
// and those from 5 on, so a code like "ABCD-EFGH" is typed as "ABCDEFGH"; this also checks that
// the separator may be left out.
TEST(ConsolePairingCode, TheTypedCodeLinksTheClient) {
  // The fixture passes true as the first option and comes up logged in; with false the connection
  // leads to a QR event instead, which the pairing below starts from.
  sim::ClientHarness h{sim::HarnessOptions{false, false}};
  const types::JID lid = J("100000000000001@lid");
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, lid));
  auto code_phone = sim::AnswerCompanionHellos(*h.router);
  auto pairing = pairing::InstallPairing(*h.client);
  ASSERT_TRUE(h.client->Connect());
  ASSERT_TRUE(h.events.WaitFor<events::QR>());
  auto code = pairing->PairPhone(Context(), "+1 555 000 1111", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code) << code.error().Message();

  sim::PairSuccessOptions options;
  options.device_jid = J("15550001111:7@s.whatsapp.net");
  options.lid = J("100000000000001:7@lid");
  auto console = std::make_shared<sim::ConsoleContacts>();
  console->code_phone = code_phone;
  console->code_wait = std::chrono::seconds(1);
  sim::SimPhone qr_phone;
  // A wrong code first: the client cannot finish with it.
  std::istringstream in("zzzz-zzzz\n" + std::string(code->substr(0, 4)) + std::string(code->substr(5)) + "\n");
  std::ostringstream out;
  sim::RunConsolePhone(*h.router, qr_phone, options, in, out, console.get());
  EXPECT_NE(out.str().find("phone: the client did not finish code pairing (wrong code?)\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("phone: linked 15550001111:7@s.whatsapp.net\n"), std::string::npos) << out.str();
  auto success = h.events.WaitFor<events::PairSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->ID.String(), "15550001111:7@s.whatsapp.net");
}

}  // namespace
}  // namespace kestrel::receive
