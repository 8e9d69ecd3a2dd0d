// A server that dies in the middle of a transaction: the open transaction
// fails with a clear error, a new login cannot connect until the server is
// back, and after the restart every committed transaction is there.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pg_server.h"
#include "store/postgres_database.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

TEST(PostgresCrash, CommittedDataSurvivesAKilledServer) {
  auto server = testing::PgServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto name = (*server)->CreateDatabase("kestrel_crash");
  ASSERT_TRUE(name) << name.error().Message();
  const std::string address = (*server)->Address(*name) + " password=s3cret";
  Context ctx;

  auto db = PostgresDatabase::Open(address);
  ASSERT_TRUE(db) << db.error().Message();
  auto container = Container::NewWithDB(*db, "postgres", nullptr).value();
  ASSERT_TRUE(container->Upgrade(ctx));
  auto device = SaveNewDevice(*container, "1000:1@s.whatsapp.net");
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(device->Sessions->PutSession(ctx, std::to_string(i) + ":0", Bytes{static_cast<uint8_t>(i)}));
  }

  // The transaction writes, then is held until the server is gone.
  std::atomic<bool> written{false}, killed{false};
  Status txn = Ok();
  std::thread writer([&] {
    txn = device->EventBuffer->DoDecryptionTxn(ctx, [&](const Context& tx) -> Status {
      if (auto st = device->Sessions->PutSession(tx, "uncommitted:0", Bytes{1}); !st) return st;
      written = true;
      EXPECT_TRUE(WaitForFlag(killed));
      return device->Sessions->PutSession(tx, "after-kill:0", Bytes{2});
    });
  });
  if (!WaitForFlag(written)) {
    ADD_FAILURE() << "the transaction never wrote";
    killed = true;
    writer.join();
    return;
  }
  ASSERT_TRUE((*server)->Kill());
  killed = true;
  writer.join();
  ASSERT_FALSE(txn);
  EXPECT_NE(As<PostgresError>(txn.error()), nullptr) << txn.error().Message();
  // The handle's other connections are dead too: the next call fails, it does not hang.
  EXPECT_FALSE(device->Sessions->GetSession(ctx, "1:0"));
  container.reset();

  auto down = PostgresDatabase::Open(address);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("No such file or directory"), std::string::npos) << down.error().Message();
  EXPECT_EQ(down.error().Message().find("s3cret"), std::string::npos);

  ASSERT_TRUE((*server)->Restart());
  auto again = PostgresDatabase::Open(address);
  ASSERT_TRUE(again) << again.error().Message();
  auto c2 = Container::NewWithDB(*again, "postgres", nullptr).value();
  ASSERT_TRUE(c2->Upgrade(ctx));
  auto loaded = c2->GetDevice(ctx, *device->ID);
  ASSERT_TRUE(loaded && *loaded);
  auto sessions = (*loaded)->Sessions->GetManySessions(
      ctx, {"0:0", "5:0", "9:0", "uncommitted:0", "after-kill:0"});
  ASSERT_TRUE(sessions) << sessions.error().Message();
  EXPECT_EQ((*sessions)["0:0"], Bytes{0});
  EXPECT_EQ((*sessions)["5:0"], Bytes{5});
  EXPECT_EQ((*sessions)["9:0"], Bytes{9});
  EXPECT_TRUE((*sessions)["uncommitted:0"].empty());
  EXPECT_TRUE((*sessions)["after-kill:0"].empty());
}

}  // namespace
}  // namespace kestrel::store
