// Sessions with the service's simulated contacts: their bundles come over
// the service, their Signal state is their own.
#include <gtest/gtest.h>

#include <set>

#include "base/task_group.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/e2e/session_ops.h"
#include "store/container.h"
#include "store/sqlite_database.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/phone/phone_service.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"

namespace kestrel::e2e {
namespace {

// Dereferences the parse result unchecked, so it must be given text that parses.
types::JID J(std::string_view s) { return *types::ParseJID(s); }

// Logs a client in to the simulated service with the default contacts attached. Each test starts
// from a connected client and a fresh set of contacts.
class ContactsOverTheService : public ::testing::Test {
 protected:
  // The key server, the contacts and the client's prekey part are all installed before Connect, so
  // they are in place for whatever login sets off. A failed ASSERT here makes GoogleTest skip the
  // test body.
  void SetUp() override {
    server->CountStoredKeys();
    server->Install(*h.router);
    auto made = sim::MakeSimContacts(sim::DefaultSimContacts());
    ASSERT_TRUE(made) << made.error().Message();
    contacts = *made;
    sim::ServeSimContacts(*h.router, tasks, *server, contacts);
    prekeys = InstallPreKeys(*h.client);
    ASSERT_TRUE(h.client->Connect());
    ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  }

  // Makes a new SignalStore over the device on every call. Sessions have to live in the device's
  // own stores to be seen by the next one.
  Result<SignalStore> StoreOf(store::Device& d) { return SignalStore::New(d, Context()); }

  sim::ClientHarness h{sim::HarnessOptions{true, false}};
  std::shared_ptr<sim::PreKeyServer> server = std::make_shared<sim::PreKeyServer>(0);
  std::vector<std::shared_ptr<sim::SimContact>> contacts;
  std::shared_ptr<PreKeys> prekeys;
  TaskGroup tasks{NewNoopLogger()};  // after the harness: stopped before the router goes
};

TEST_F(ContactsOverTheService, BothContactsShowAsAvailableAfterLogin) {
  // Waits until two presences have arrived. The index counts from 1, and the loop below then reads
  // both; collecting senders in a set leaves their arrival order open.
  auto second = h.events.WaitFor<events::Presence>(2);
  ASSERT_TRUE(second);
  std::set<std::string> from;
  for (size_t i = 1; i <= 2; ++i) {
    auto p = h.events.WaitFor<events::Presence>(i);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Unavailable);
    from.insert(p->From.String());
  }
  EXPECT_EQ(from, (std::set<std::string>{"15550002222@s.whatsapp.net", "15550003333@s.whatsapp.net"}));
  EXPECT_EQ(contacts[0]->push_name(), "Alice Example");
  EXPECT_EQ(contacts[1]->push_name(), "Bob Example");
}

TEST_F(ContactsOverTheService, SessionWithAContactRoundTripsAndSurvivesAReopen) {
  sim::SimContact& alice = *contacts[0];
  const types::JID unknown = J("15550009999@s.whatsapp.net");
  // Asks for a known and an unknown address in one request: the unknown one must not make the
  // whole fetch fail.
  auto fetched = prekeys->fetchPreKeys(Context(), {alice.jid(), unknown});
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(fetched->count(alice.jid()), 1u);
  const preKeyResp& resp = fetched->at(alice.jid());
  ASSERT_TRUE(resp.bundle) << resp.err->Message();
  EXPECT_EQ(resp.bundle->RegistrationID, alice.registration_id());
  EXPECT_TRUE(resp.bundle->PreKeyID.has_value());
  // A device the service does not know comes back with an error child.
  ASSERT_EQ(fetched->count(unknown), 1u);
  ASSERT_TRUE(fetched->at(unknown).err);
  EXPECT_EQ(fetched->at(unknown).err->Message().rfind("got error getting prekeys: ", 0), 0u);

  const types::SignalAddress alice_addr = alice.jid().SignalAddress();
  const types::SignalAddress own_addr = h.device->GetID()->SignalAddress();
  {
    // The block ends the life of this store before the device beneath it is released further down.
    auto own = StoreOf(*h.device);
    ASSERT_TRUE(own) << own.error().Message();
    // Encrypting needs a session, and processing the bundle creates it. Until the contact answers,
    // messages go out as "pkmsg", which carries what the contact needs to build its side.
    ASSERT_TRUE(ProcessPreKeyBundle(*own, alice_addr, *resp.bundle));
    auto first = EncryptMessage(*own, alice_addr, AsBytes("hello alice"));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->Type, "pkmsg");

    // Read before Decrypt, because opening the first message uses up the one-time prekey named in
    // the bundle.
    const size_t keys_before = alice.OneTimePreKeysLeft();
    auto plain = alice.Decrypt(own_addr.Name, own_addr.DeviceID, first->Type, first->Data);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(ToString(*plain), "hello alice");
    EXPECT_TRUE(alice.HasSession(own_addr.Name, own_addr.DeviceID));
    EXPECT_EQ(alice.OneTimePreKeysLeft(), keys_before - 1);

    // The contact already has a session from the message it opened, so its answer is a plain
    // "msg". Decrypting that answer is what later lets this side stop sending prekey messages.
    auto reply = alice.Encrypt(own_addr.Name, own_addr.DeviceID, AsBytes("hi, this is alice"));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->type, "msg");
    auto back = DecryptMessage(*own, alice_addr, reply->data);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(ToString(*back), "hi, this is alice");
  }

  // Close everything and open the database file again.
  const types::JID self = *h.device->GetID();
  // Client first, then device, then the container they rely on. The harness itself stays alive, so
  // its directory and the database file are still there to reopen.
  h.client.reset();
  h.device.reset();
  ASSERT_TRUE(h.container->Close());
  auto db = store::SqliteDatabase::Open("file:" + (h.dir.path() / "store.db").string() +
                                        "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
  ASSERT_TRUE(db) << db.error().Message();
  auto container = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
  ASSERT_TRUE(container);
  ASSERT_TRUE((*container)->Upgrade(Context()));
  auto reopened = (*container)->GetDevice(Context(), self);
  ASSERT_TRUE(reopened && *reopened);
  store::Device& device = **reopened;

  EXPECT_TRUE(*device.Sessions->HasSession(Context(), alice_addr.String()));
  // The contact's real identity key is trusted after the reopen, and a freshly generated key for
  // the same address is not, which shows that the stored key is really compared.
  EXPECT_TRUE(*device.Identities->IsTrustedIdentity(Context(), alice_addr.String(), alice.Bundle().identity));
  EXPECT_FALSE(*device.Identities->IsTrustedIdentity(Context(), alice_addr.String(), store::NewKeyPair().Pub));
  {
    auto own = StoreOf(device);
    ASSERT_TRUE(own);
    auto next = EncryptMessage(*own, alice_addr, AsBytes("still there?"));
    ASSERT_TRUE(next) << next.error().Message();
    // The reply confirmed the session: no prekey message any more.
    EXPECT_EQ(next->Type, "msg");
    // The contact was not restarted and continues its old session, so this opens only if the
    // reopened database holds the matching session state.
    auto plain = alice.Decrypt(own_addr.Name, own_addr.DeviceID, next->Type, next->Data);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(ToString(*plain), "still there?");
  }
  ASSERT_TRUE((*container)->Close());
}

}  // namespace
}  // namespace kestrel::e2e
