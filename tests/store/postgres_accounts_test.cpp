// Accounts in processes of their own on one PostgreSQL database, reached
// through PgBouncer in transaction mode, as on a BitlBee server: they create
// the schema at the same moment, and each sees only its own keys, sessions
// and contacts while the others write the same remote addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "account_process.h"
#include "pg_server.h"
#include "store/postgres_database.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

using testing::AccountProcess;
using testing::LineChannel;

// Account numbers must stay single digits: the last check expects ORDER BY our_jid to return the
// accounts in numeric order, and account 10 would sort next to account 1 as text.
constexpr int kAccounts = 4;
constexpr int kRounds = 25;
const char* const kPeer = "777:0";
const char* const kGroup = "1234-5678@g.us";

std::string OurJID(int account) { return "10000" + std::to_string(account) + ":1@s.whatsapp.net"; }
// Thirty-two equal bytes that differ by account: account 3 gets 0x43 throughout, so a key written
// by another account cannot pass as its own.
Key32 IdentityOf(int account) {
  Key32 k;
  k.fill(static_cast<uint8_t>(0x40 + account));
  return k;
}
// The two bytes say who wrote the value and when. Each must fit in a byte, so rounds beyond 256
// would repeat earlier values.
Bytes SessionOf(int account, int round) { return Bytes{static_cast<uint8_t>(account), static_cast<uint8_t>(round)}; }

// The child's side; any mismatch ends it with a message and status 1.
int RunAccount(LineChannel& channel, const std::string& address, int account) {
  // Returns the exit status as well, so a failed check can print and leave in one statement.
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "account %d: %s\n", account, what.c_str());
    return 1;
  };
  // Blocks until the parent has started all the processes. The database is opened only afterwards,
  // which brings the Upgrade calls close together.
  auto go = channel.Receive();
  if (!go || *go != "go") return fail("no start");
  Context ctx;
  auto db = PostgresDatabase::Open(address);
  if (!db) return fail(db.error().Message());
  auto container = Container::NewWithDB(*db, "postgres", nullptr);
  if (!container) return fail(container.error().Message());
  if (auto st = (*container)->Upgrade(ctx); !st) return fail("upgrade: " + st.error().Message());
  auto device = (*container)->NewDevice();
  device->ID = *types::ParseJID(OurJID(account));
  // Filler values; nothing in this test reads them back.
  device->Account.set_details("details");
  device->Account.set_accountsignature(std::string(64, 'a'));
  device->Account.set_accountsignaturekey(std::string(32, 'k'));
  device->Account.set_devicesignature(std::string(64, 'd'));
  if (auto st = device->Save(ctx); !st) return fail("save: " + st.error().Message());
  // Key ids count from 1 for each device, even when other accounts have already stored keys in the
  // same table. The parent later counts these five per account.
  auto prekeys = device->PreKeys->GetOrGenPreKeys(ctx, 5);
  if (!prekeys || prekeys->size() != 5 || prekeys->front().KeyID != 1) return fail("prekeys do not start at 1");

  const auto peer_user = *types::ParseJID("777@s.whatsapp.net");
  const std::string first = "First " + std::to_string(account);
  // Every account writes under the same kPeer and kGroup. A row not kept apart by account would be
  // overwritten by a neighbour between the writes and the reads below.
  for (int round = 0; round < kRounds; round++) {
    const Bytes session = SessionOf(account, round);
    if (auto st = device->Identities->PutIdentity(ctx, kPeer, IdentityOf(account)); !st) return fail(st.error().Message());
    if (auto st = device->Sessions->PutSession(ctx, kPeer, session); !st) return fail(st.error().Message());
    if (auto st = device->SenderKeys->PutSenderKey(ctx, kGroup, kPeer, session); !st) return fail(st.error().Message());
    if (auto st = device->Contacts->PutContactName(ctx, peer_user, first, "Full " + std::to_string(round)); !st) {
      return fail(st.error().Message());
    }
    // In round 3 account 1 must read {1, 3}: {2, 3} would be a neighbour's row, and {1, 2} its own
    // stale one.
    auto got = device->Sessions->GetSession(ctx, kPeer);
    if (!got || *got != session) return fail("saw another session");
    auto trusted = device->Identities->IsTrustedIdentity(ctx, kPeer, IdentityOf(account));
    if (!trusted || !*trusted) return fail("saw another identity");
    auto sender_key = device->SenderKeys->GetSenderKey(ctx, kGroup, kPeer);
    if (!sender_key || *sender_key != session) return fail("saw another sender key");
    // The other accounts store the same user under other first names, so a leak shows as a second
    // entry or a wrong FirstName. The full name changes each round but is not compared.
    auto contacts = device->Contacts->GetAllContacts(ctx);
    if (!contacts || contacts->size() != 1 || contacts->begin()->second.FirstName != first) {
      return fail("saw other contacts");
    }
  }
  // Sent only after all rounds have passed, so a child that failed ends without this line.
  if (auto st = channel.Send("done"); !st) return fail(st.error().Message());
  return 0;
}

// Isolation is checked twice: each child compares what it reads through the store, then the parent
// reads the tables themselves, across all accounts.
TEST(PostgresAccounts, AccountsInProcessesOfTheirOwnNeverSeeEachOther) {
  auto& server = testing::TestServer();
  auto name = server.CreateDatabase("kestrel_accounts");
  ASSERT_TRUE(name) << name.error().Message();
  const std::string address = server.BouncerAddress(*name);
  std::vector<std::unique_ptr<AccountProcess>> accounts;
  // The account number is captured by copy, because a reference would follow the loop variable. No
  // child gets its "go" until the whole loop has ended.
  for (int i = 0; i < kAccounts; i++) {
    auto p = AccountProcess::Start([&, i](LineChannel& channel) { return RunAccount(channel, address, i); });
    ASSERT_TRUE(p) << p.error().Message();
    accounts.push_back(std::move(*p));
  }
  // All start together, on a database without a schema yet.
  for (auto& a : accounts) ASSERT_TRUE(a->channel().Send("go"));
  // A missing "done" is recorded without ending the test, so the remaining children are still
  // waited for.
  for (int i = 0; i < kAccounts; i++) {
    auto line = accounts[i]->channel().Receive();
    EXPECT_TRUE(line && *line == "done") << "account " << i;
    auto status = accounts[i]->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << "account " << i;
  }

  // Each account's last write is there, under its own device only.
  auto db = PostgresDatabase::Open(server.Address(*name), 1);
  ASSERT_TRUE(db) << db.error().Message();
  // With no filter on our_jid the query returns the rows of all devices, and the order puts
  // account i at index i.
  auto rows = (*db)->Query(Context(), "SELECT our_jid, session FROM kestrel_sessions WHERE their_id=$1 ORDER BY our_jid",
                           {kPeer});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), static_cast<size_t>(kAccounts));
  for (int i = 0; i < kAccounts; i++) {
    std::string jid;
    Bytes session;
    ASSERT_TRUE(rows->rows[i].Scan(jid, session));
    EXPECT_EQ(jid, OurJID(i));
    // The last round is 24, so account 2 must have left {2, 24}.
    EXPECT_EQ(session, SessionOf(i, kRounds - 1));
  }
  // Five keys for each of four accounts make 20 rows under 4 different jids.
  auto prekeys = (*db)->QueryRow(Context(), "SELECT COUNT(*), COUNT(DISTINCT jid) FROM kestrel_pre_keys");
  ASSERT_TRUE(prekeys);
  int64_t keys = 0, owners = 0;
  ASSERT_TRUE(prekeys->Scan(keys, owners));
  EXPECT_EQ(keys, 5 * kAccounts);
  EXPECT_EQ(owners, kAccounts);
  (void)(*db)->Close();
  // The handle is closed before this, as PostgreSQL refuses a plain DROP DATABASE while a session
  // is connected to it.
  EXPECT_TRUE(server.DropDatabase(*name));
}

}  // namespace
}  // namespace kestrel::store
