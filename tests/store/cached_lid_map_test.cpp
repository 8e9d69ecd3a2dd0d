/*
 * Tests the two-way map between @lid and @s.whatsapp.net JIDs, both its cache and the
 * kestrel_lid_map table behind it. The cases compare the map's answers with row counts, with the
 * number of SELECTs run, or with a second map on the same database, so that a cache which
 * disagrees with the table shows up. Rows written by plain SQL stand for data the cache has not
 * seen. The last case wraps the database to make two threads meet at a fixed point.
 */
#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "store/cached_lid_map.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

class CachedLIDMapTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    map_ = container_->LIDMap();
  }
  // Counts the statements SQLite prepares or steps through the trace hook.
  void TraceStatements() {
    sqlite3_trace_v2(
        db_->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* p, void* stmt, void*) -> int {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          // Only text that starts with SELECT counts, so writes leave the number alone. Counting
          // begins when the hook is set, not at the start of the test.
          if (sql != nullptr && std::string_view(sql).starts_with("SELECT")) ++*static_cast<int*>(p);
          return 0;
        },
        &selects_);
  }
  std::shared_ptr<CachedLIDMap> map_;
  int selects_ = 0;
};

TEST_F(CachedLIDMapTest, RejectsWrongServers) {
  auto lid = MustJID("88@lid");
  auto pn = MustJID("77@s.whatsapp.net");
  // The server part of each argument decides whether it is accepted. PutLIDMapping takes the LID
  // first, so the swapped pair below is refused and both JIDs are named in the message.
  EXPECT_EQ(map_->GetLIDForPN(ctx_, lid).error().Message(), "invalid GetLIDForPN call with non-PN JID 88@lid");
  EXPECT_EQ(map_->GetPNForLID(ctx_, pn).error().Message(),
            "invalid GetPNForLID call with non-LID JID 77@s.whatsapp.net");
  EXPECT_EQ(map_->PutLIDMapping(ctx_, pn, lid).error().Message(),
            "invalid PutLIDMapping call 77@s.whatsapp.net/88@lid");
}

TEST_F(CachedLIDMapTest, UnknownNumberIsQueriedOnce) {
  TraceStatements();
  auto pn = MustJID("77@s.whatsapp.net");
  EXPECT_TRUE(map_->GetLIDForPN(ctx_, pn).value().IsEmpty());
  EXPECT_EQ(selects_, 1);
  // The first lookup found no row, and that miss is cached too: the second answer is empty again
  // with the count still at 1.
  EXPECT_TRUE(map_->GetLIDForPN(ctx_, pn).value().IsEmpty());
  EXPECT_EQ(selects_, 1);
}

TEST_F(CachedLIDMapTest, LookupsCarryTheInputDevice) {
  // The row goes in past the map, so the first lookup has to read it from the table. The table
  // holds user parts without a device; the device comes from the question, so 77:4 gives 88:4 from
  // the row 88/77.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_lid_map (lid, pn) VALUES ('88', '77')"));
  EXPECT_EQ(map_->GetLIDForPN(ctx_, MustJID("77:4@s.whatsapp.net"))->String(), "88:4@lid");
  EXPECT_EQ(map_->GetPNForLID(ctx_, MustJID("88:2@lid"))->String(), "77:2@s.whatsapp.net");
  // The reverse pair came with the first lookup.
  TraceStatements();
  EXPECT_EQ(map_->GetPNForLID(ctx_, MustJID("88@lid"))->String(), "77@s.whatsapp.net");
  EXPECT_EQ(selects_, 0);
}

TEST_F(CachedLIDMapTest, NewLIDForNumberReplacesTheOldOne) {
  auto pn = MustJID("77@s.whatsapp.net");
  auto l1 = MustJID("81@lid");
  auto l2 = MustJID("82@lid");
  ASSERT_TRUE(map_->PutLIDMapping(ctx_, l1, pn));
  // Shows that the reverse entry for 81 works before the next put has to remove it.
  EXPECT_EQ(map_->GetPNForLID(ctx_, l1)->String(), "77@s.whatsapp.net");
  // The number now belongs to 82. The old row has to go, and so does the cached way from 81 back
  // to 77, or the lookup of l1 below would still find the number.
  ASSERT_TRUE(map_->PutLIDMapping(ctx_, l2, pn));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map WHERE lid='82' AND pn='77'"), 1);
  EXPECT_TRUE(map_->GetPNForLID(ctx_, l1)->IsEmpty());
  EXPECT_EQ(map_->GetLIDForPN(ctx_, pn)->String(), "82@lid");
  // A fresh container reads the same from the database.
  auto fresh = Container::NewWithDB(db_, "sqlite", nullptr).value()->LIDMap();
  EXPECT_TRUE(fresh->GetPNForLID(ctx_, l1)->IsEmpty());
  EXPECT_EQ(fresh->GetLIDForPN(ctx_, pn)->String(), "82@lid");
}

TEST_F(CachedLIDMapTest, NewNumberForLIDReplacesTheOldOne) {
  auto lid = MustJID("81@lid");
  ASSERT_TRUE(map_->PutLIDMapping(ctx_, lid, MustJID("71@s.whatsapp.net")));
  // The same rule the other way round: 81 moves from 71 to 72, one row remains, and 71 no longer
  // leads anywhere.
  ASSERT_TRUE(map_->PutLIDMapping(ctx_, lid, MustJID("72@s.whatsapp.net")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 1);
  EXPECT_TRUE(map_->GetLIDForPN(ctx_, MustJID("71@s.whatsapp.net"))->IsEmpty());
  EXPECT_EQ(map_->GetPNForLID(ctx_, lid)->String(), "72@s.whatsapp.net");
}

TEST_F(CachedLIDMapTest, ManyMappingsAndManyLookups) {
  auto log = std::make_shared<MemoryLogger>();
  auto map = Container::NewWithDB(db_, "sqlite", log).value()->LIDMap();
  // Two good pairs, a repeat of the second and one pair with its sides swapped. The swapped pair
  // is logged and left out without failing the batch, and the repeat adds no row, which makes two
  // rows in all.
  ASSERT_TRUE(map->PutManyLIDMappings(ctx_, {{MustJID("81@lid"), MustJID("71@s.whatsapp.net")},
                                             {MustJID("82@lid"), MustJID("72@s.whatsapp.net")},
                                             {MustJID("82@lid"), MustJID("72@s.whatsapp.net")},
                                             {MustJID("72@s.whatsapp.net"), MustJID("83@lid")}}));
  EXPECT_TRUE(log->Contains("Ignoring invalid entry in PutManyLIDMappings"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 2);
  // Added behind the cache, so the lookup below mixes 71, which the map has already stored, with
  // 74, which it must fetch.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_lid_map (lid, pn) VALUES ('84', '74')"));
  auto got =
      map->GetManyLIDsForPNs(ctx_, {MustJID("71:1@s.whatsapp.net"), MustJID("74:2@s.whatsapp.net"),
                                    MustJID("74@s.whatsapp.net"), MustJID("79@s.whatsapp.net"), MustJID("81@lid")});
  ASSERT_TRUE(got);
  // Five questions give three answers. 79 has no mapping and 81@lid is not a phone number JID, so
  // neither appears in the result. 74 is asked for twice, with device 2 and without one, and each
  // form gets its own entry from the single row.
  std::map<types::JID, types::JID> want = {{MustJID("71:1@s.whatsapp.net"), MustJID("81:1@lid")},
                                           {MustJID("74:2@s.whatsapp.net"), MustJID("84:2@lid")},
                                           {MustJID("74@s.whatsapp.net"), MustJID("84@lid")}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(map->GetPNForLID(ctx_, MustJID("84@lid"))->String(), "74@s.whatsapp.net");
}

TEST_F(CachedLIDMapTest, FailedBatchLeavesCacheUnchanged) {
  // The trigger refuses the pair with 99, so the batch fails although its first pair is valid.
  ASSERT_TRUE(db_->ExecScript(ctx_,
                              "CREATE TRIGGER no_99 BEFORE INSERT ON kestrel_lid_map WHEN NEW.lid='99' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = map_->PutManyLIDMappings(
      ctx_, {{MustJID("81@lid"), MustJID("71@s.whatsapp.net")}, {MustJID("99@lid"), MustJID("79@s.whatsapp.net")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_lid_map"), 0);
  // An entry cached for 71 before the transaction had succeeded would be returned here, although
  // the table is empty.
  EXPECT_TRUE(map_->GetLIDForPN(ctx_, MustJID("71@s.whatsapp.net"))->IsEmpty());
}

// The real database, with a latch where a caller starts a transaction: that
// is where a writer queues for the connection that a transaction holds.
class TxnEntryLatch final : public Database {
 public:
  explicit TxnEntryLatch(DatabasePtr inner) : inner_(std::move(inner)) {}
  Event entered;

  store::Dialect Dialect() const override { return inner_->Dialect(); }
  Result<ExecResult> Exec(const Context& c, std::string_view q, const Args& a) override {
    return inner_->Exec(c, q, a);
  }
  Result<Rows> Query(const Context& c, std::string_view q, const Args& a) override { return inner_->Query(c, q, a); }
  Status ExecScript(const Context& c, std::string_view s) override { return inner_->ExecScript(c, s); }
  Status DoTxn(const Context& c, const std::function<Status(const Context&)>& fn) override {
    // A caller already inside a transaction does not queue for the connection, so only an
    // outermost call sets the event. It is set before the call is passed on, because that call may
    // block until the other transaction ends.
    if (!inner_->InTxn(c)) entered.Set();
    return inner_->DoTxn(c, fn);
  }
  bool InTxn(const Context& c) const override { return inner_->InTxn(c); }
  void OnRollback(const Context& c, const void* k, std::function<void()> fn) override {
    inner_->OnRollback(c, k, std::move(fn));
  }
  Status Close() override { return inner_->Close(); }

 private:
  DatabasePtr inner_;
};

// A transaction holder that needs the map and a thread filling the map's
// cache must not wait on each other: the writer may not hold the map's lock
// while it queues for the connection.
TEST_F(CachedLIDMapTest, LookupInsideTransactionWhileAnotherThreadWrites) {
  // The map goes through the latch while the test opens its own transaction on db_ directly, so
  // the event can only come from the writer.
  auto latch = std::make_shared<TxnEntryLatch>(db_);
  auto map = std::make_shared<CachedLIDMap>(latch, Dialect::kSQLite, NewNoopLogger());
  std::thread writer;
  auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    writer =
        std::thread([&] { EXPECT_TRUE(map->PutLIDMapping(ctx_, MustJID("81@lid"), MustJID("71@s.whatsapp.net"))); });
    // The lookup must not start before the writer has reached DoTxn, or the two might never
    // overlap. The limit of ten seconds turns a writer that never gets there into a failed test
    // instead of an endless wait.
    if (auto waited = latch->entered.Wait(WithTimeout(Context::Background(), std::chrono::seconds(10)).first); !waited)
      return waited;
    // 72 is not cached, so the lookup has to use the map and the open transaction while the writer
    // is still waiting.
    auto got = map->GetLIDForPN(tx, MustJID("72@s.whatsapp.net"));
    return got ? Ok() : Fail(got.error());
  });
  // The join stands outside the transaction because the writer can finish only after the
  // connection is free; joining inside would wait forever.
  writer.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(map->GetLIDForPN(ctx_, MustJID("71@s.whatsapp.net"))->String(), "81@lid");
}

}  // namespace
}  // namespace kestrel::store
