// The real plugin with its device store on PostgreSQL: a new account links its device into a database of the test
// run's private server, directly or through its PgBouncer, and the login's log line shows the address without its
// password.
#include <cstdlib>

#include "pg_server.h"
#include "sim_host_test.h"
#include "store/postgres_database.h"

namespace kestrel::testing {
namespace {

class SessionPostgresTest : public SimHostTest {
 protected:
  void TearDown() override {
    SimHostTest::TearDown();
    if (!database_.empty()) (void)TestServer().DropDatabase(database_);
  }
  void LinkInto(const std::string& address, const std::string& shown);
  std::string database_;
};

// A new account on the address links; the login's log line shows the address as `shown`, and never the password.
void SessionPostgresTest::LinkInto(const std::string& address, const std::string& shown) {
  auto& server = TestServer();
  EnableSync();
  PurpleAccount* account = NewAccount(kUser, {{"database-address", "postgres:" + address}});
  Link(account);
  EXPECT_TRUE(WaitForConnected(account));

  EXPECT_TRUE(host_->HasDebugLine("postgres connecting to " + shown));
  for (const auto& line : host_->DebugLines()) EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;

  // The device and its credentials are in the server's database.
  auto db = store::PostgresDatabase::Open(server.Address(database_), 1);
  ASSERT_TRUE(db) << db.error().Message();
  auto rows = (*db)->Query(Context(), "SELECT jid, registration_id FROM kestrel_device");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  std::string jid;
  int64_t registration_id = 0;
  ASSERT_TRUE(rows->rows[0].Scan(jid, registration_id));
  EXPECT_EQ(jid, kLinkedDevice);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(registration_id));
  EXPECT_EQ(AccountString(account, "credentials"), std::string(kLinkedDevice) + "|" + hex);
  Disconnect(account);
}

TEST_F(SessionPostgresTest, NewAccountLinksItsDeviceIntoThePostgresDatabase) {
  auto name = TestServer().CreateDatabase("kestrel_host");
  ASSERT_TRUE(name) << name.error().Message();
  database_ = *name;
  // The URI form: what follows "postgres:" is handed to libpq as a "postgresql:" URI.
  const std::string dir = TestServer().dir();
  LinkInto("//postgres:s3cret@/" + database_ + "?host=" + dir, "//postgres@/" + database_ + "?host=" + dir);
}

// A server's accounts reach the database through PgBouncer in transaction mode: schema, device and keys go through
// it like any other statement.
TEST_F(SessionPostgresTest, NewAccountLinksThroughPgBouncer) {
  auto name = TestServer().CreateDatabase("kestrel_host");
  ASSERT_TRUE(name) << name.error().Message();
  database_ = *name;
  const std::string address = TestServer().BouncerAddress(database_);
  LinkInto(address + " password=s3cret", address);
}

}  // namespace
}  // namespace kestrel::testing
