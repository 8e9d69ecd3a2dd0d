/*
 * Puts the stores under parallel load on each engine, looking for lost rows, repeated prekey ids
 * and deadlocks. Threads share devices and mix single writes with decryption transactions, and the
 * final row counts, checked after joining, show whether anything went missing. The last test also
 * adds a second database handle.
 */
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store_test_util.h"

namespace kestrel::store {
namespace {

class StoreConcurrencyTest : public EngineFixture {};

TEST_P(StoreConcurrencyTest, PreKeyIDsAreNeverHandedOutTwice) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own list, so no lock is needed.
  std::vector<std::vector<uint32_t>> ids(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        auto pk = d->PreKeys->GenOnePreKey(ctx_);
        ASSERT_TRUE(pk) << pk.error().Message();
        ids[t].push_back(pk->KeyID);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // Four threads take 25 ids each. A hundred distinct values with a highest of 100 mean that there
  // were neither repeats nor gaps.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u);
}

TEST_P(StoreConcurrencyTest, ContactWritesAndTransactionsInterleave) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  std::thread writer([&] {
    for (int i = 0; i < 50; i++) {
      ASSERT_TRUE(d->Contacts->PutPushName(ctx_, MustJID(std::to_string(100 + i) + "@s.whatsapp.net"), "n"));
    }
  });
  for (int i = 0; i < 20; i++) {
    auto st = d->EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
      // The writer may or may not have stored this contact yet. Both outcomes are fine, since only
      // a failed read ends the transaction.
      auto c = d->Contacts->GetContact(tx, MustJID(std::to_string(100 + i) + "@s.whatsapp.net"));
      if (!c) return Fail(c.error());
      return d->Sessions->PutSession(tx, std::to_string(i) + ":0", Bytes{1});
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  writer.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_contacts"), 50);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions"), 20);
}

// Two accounts on two handles of one database write sessions and prekeys at
// the same time (through the pool on PostgreSQL): nothing is lost, and
// nothing waits forever.
TEST_P(StoreConcurrencyTest, TwoClientsWriteSessionsAndPreKeysAtOnce) {
  auto other = test_db_->Open().value();
  auto second = Container::NewWithDB(other, test_db_->dialect(), nullptr).value();
  std::vector<std::shared_ptr<Device>> devices = {SaveNewDevice(*container_, "1:1@s.whatsapp.net"),
                                                  SaveNewDevice(*second, "2:1@s.whatsapp.net")};
  constexpr int kRounds = 40;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share the first device and 1 and 3 the second, so there is contention both
      // within an account and between handles.
      auto& d = *devices[t % 2];
      for (int i = 0; i < kRounds; i++) {
        // Thread and round make the name unique, as in "2-17", so no write replaces another and
        // rows can be counted exactly.
        const std::string base = std::to_string(t) + "-" + std::to_string(i);
        std::map<std::string, Bytes> many = {{base + "a:0", Bytes{1}}, {base + "b:0", Bytes{2}}};
        EXPECT_TRUE(d.Sessions->PutManySessions(ctx_, many));
        EXPECT_TRUE(d.Sessions->PutSession(ctx_, base + "c:0", Bytes{3}));
        EXPECT_TRUE(d.PreKeys->GenOnePreKey(ctx_));
        auto st = d.EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
          if (auto s = d.Sessions->PutSession(tx, base + "d:0", Bytes{4}); !s) return s;
          // The key is not marked as uploaded, so later rounds may get the same one back. That is
          // why the checks below give no fixed total.
          auto keys = d.PreKeys->GetOrGenPreKeys(tx, 1);
          if (!keys) return Fail(keys.error());
          return Ok();
        });
        EXPECT_TRUE(st) << st.error().Message();
      }
      std::lock_guard<std::mutex> g(mu);
      finished++;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    // A plain join would hang on a deadlock. The wait is bounded, and the process aborts because
    // stuck threads could never be joined.
    if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return finished == 4; })) {
      ADD_FAILURE() << "writers did not finish: deadlock";
      std::abort();
    }
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < devices.size(); i++) {
    const std::string jid = devices[i]->ID->String();
    // Two threads per device, 40 rounds and four sessions a round give 320 rows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions WHERE our_jid=$1", {jid}), 2 * kRounds * 4) << jid;
    // Every GenOnePreKey got its own id; the transactions added the unuploaded ones.
    auto ids = Count("SELECT COUNT(DISTINCT key_id) FROM kestrel_pre_keys WHERE jid=$1", {jid});
    EXPECT_EQ(ids, Count("SELECT COUNT(*) FROM kestrel_pre_keys WHERE jid=$1", {jid}));
    // Only GenOnePreKey stores keys as uploaded, once a round in two threads, which makes 80.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_pre_keys WHERE jid=$1 AND uploaded=true", {jid}), 2 * kRounds);
  }
}

KESTREL_ALL_ENGINES(StoreConcurrencyTest);

}  // namespace
}  // namespace kestrel::store
