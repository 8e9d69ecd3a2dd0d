#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store_test_util.h"

namespace kestrel::store {
namespace {

class StoreConcurrencyTest : public StoreFixture {};

TEST_F(StoreConcurrencyTest, PreKeyIDsAreNeverHandedOutTwice) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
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
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u);
}

TEST_F(StoreConcurrencyTest, ContactWritesAndTransactionsInterleave) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  std::thread writer([&] {
    for (int i = 0; i < 50; i++) {
      ASSERT_TRUE(d->Contacts->PutPushName(ctx_, MustJID(std::to_string(100 + i) + "@s.whatsapp.net"), "n"));
    }
  });
  for (int i = 0; i < 20; i++) {
    auto st = d->EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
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

}  // namespace
}  // namespace kestrel::store
