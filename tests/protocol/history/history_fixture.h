// The real client with receiving, media transfer and history sync installed
// as the session installs them, against the simulated service: the own
// phone (device 0 of the account's number) sends history notifications
// whose blobs lie on the simulated media host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/history/install.h"
#include "protocol/media/client_adapter.h"
#include "tests/protocol/receive/receive_fixture.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/phone/sim_history.h"

namespace kestrel::history {

using receive::J;

// Adds a TLS media server, the history sync module and the phone request module to the receiving
// fixture, wired together in ConfigureClient. A test uploads or inlines a blob, sends its
// notification from Phone(), and watches the outcome through events, receipts, store lookups or
// the peer messages gathered in PeerLog. Both modules share history_clock, which a test moves by
// hand.
class HistoryFixture : public receive::ReceiveFixture {
 protected:
  void ConfigureClient() override {
    auto tls = sim::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().Message();
    auto started = sim::MediaServer::Start(*tls);
    ASSERT_TRUE(started);
    media_server = std::move(*started);
    // The media server's certificate comes from a test authority, so the client must be given it
    // before the first transfer or the TLS handshake fails.
    h.client->Transport.extra_ca_pem = tls->ca_pem;
    conn = sim::MediaConnScript::Install(*h.router, sim::MediaConnAnswer{{media_server->host()}});
    phone_history = std::make_unique<sim::SimHistory>(*media_server);
    module = InstallHistorySync(*h.client, media::InstallMedia(*h.client), users);
    module->SetClock(history_clock);
    // The hooks are filled from the module, so it has to exist first. They are what leads protocol
    // messages from the receiver to history sync.
    receive::ProtocolMessageHooks hooks;
    FillProtocolMessageHooks(hooks, module);
    receiver->SetProtocolMessageHooks(std::move(hooks));
    phone_requests = InstallPhoneRequests(*h.client);
    phone_requests->SetClock(history_clock);
    // Records the message instead of sending it. The lambda holds its own reference to the log, so
    // the log outlives the fixture's member if the client still keeps the callback.
    phone_requests->SendPeerMessage = [sent = peer](const Context&, const WAWebProtobufsE2E::Message& m) -> Status {
      std::lock_guard<std::mutex> g(sent->mu);
      sent->messages.push_back(m);
      return Ok();
    };
  }

  // The own phone: device 0 of the account's number.
  sim::SimContact& Phone() {
    // Created on first use and then kept, so all stanzas of a test come from the same contact.
    if (!phone) phone = NewContact("15551230000@s.whatsapp.net", "Me");
    return *phone;
  }

  // The phone announces a notification; returns the stanza.
  binary::Node Announce(const WAWebProtobufsE2E::HistorySyncNotification& n) {
    auto stanza = writer->Direct(Phone(), sim::SimHistory::Announce(n));
    EXPECT_TRUE(stanza) << stanza.error().Message();
    EXPECT_TRUE(mailbox->Deliver(*stanza));
    return *stanza;
  }

  // Receipts of this type the client sent for the stanza.
  size_t ReceiptsOfType(const binary::Node& stanza, const std::string& type) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so duplicate receipts show up in the count. Nothing is awaited
    // here; callers poll.
    for (const auto& r : sim::ClientNodesFor(*h.router, "receipt", stanza)) n += sim::AttrText(r, "type") == type;
    return n;
  }

  // The ordinal counts from the start of the test: 2 means the second HistorySync event, not two
  // more.
  std::optional<events::HistorySync> WaitHistory(size_t n = 1) { return h.events.WaitFor<events::HistorySync>(n); }

  std::string PushNameOf(const std::string& jid) {
    auto c = h.device->Contacts->GetContact(Context(), J(jid));
    EXPECT_TRUE(c);
    return c ? c->PushName : std::string();
  }

  std::string SecretOf(const std::string& chat, const std::string& sender, const std::string& id) {
    // A secret that is not stored is no lookup error; it gives an empty string, which tests use to
    // check absence.
    auto s = h.device->MsgSecrets->GetMessageSecret(Context(), J(chat), J(sender), id);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::string(s->first.begin(), s->first.end()) : std::string();
  }

  std::vector<WAWebProtobufsE2E::Message> PeerMessages() {
    // Copies under the lock, since the client may append from another thread while the test reads.
    std::lock_guard<std::mutex> g(peer->mu);
    return peer->messages;
  }

  std::unique_ptr<sim::MediaServer> media_server;
  std::shared_ptr<sim::MediaConnScript> conn;
  std::unique_ptr<sim::SimHistory> phone_history;
  std::shared_ptr<ManualClock> history_clock = std::make_shared<ManualClock>();
  std::shared_ptr<HistorySyncModule> module;
  std::shared_ptr<PhoneRequests> phone_requests;
  std::shared_ptr<sim::SimContact> phone;
  struct PeerLog {
    std::mutex mu;
    std::vector<WAWebProtobufsE2E::Message> messages;
  };
  std::shared_ptr<PeerLog> peer = std::make_shared<PeerLog>();
};

}  // namespace kestrel::history
