// Token expiry and issuing buckets on the manual clock, and stored tokens.
#include "protocol/e2e/privacy_tokens.h"

#include <gtest/gtest.h>

#include "tests/protocol/e2e/users_test_host.h"

namespace kestrel::e2e {
namespace {

using std::chrono::days;
using std::chrono::hours;

const types::JID kContact = *types::ParseJID("15550001111@s.whatsapp.net");
const types::JID kContactLID = *types::ParseJID("200000000000009@lid");

TimePoint BucketStart(int64_t bucket) { return TimePoint{} + std::chrono::seconds(bucket * kTCTokenBucketSeconds); }

TEST(TCTokenPredicates, ExpiryAndIssueFollowWeekBuckets) {
  ManualClock clock(BucketStart(3000));
  struct Case {
    std::string name;
    std::chrono::system_clock::duration since_bucket_start;  // where now lies in its bucket
    std::chrono::system_clock::duration token_age;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"22 days old, bucket began an hour ago", hours(1), days(22), true},
      {"22 days old, bucket began 6 days ago", days(6), days(22), false},
      {"27 days old late in the bucket", days(6) + hours(23), days(27), false},
      {"28 days old late in the bucket", days(6) + hours(23), days(28), true},
      {"exactly at the cutoff", days(2), days(23), false},
      {"a second before the cutoff", days(2), days(23) + std::chrono::seconds(1), true},
      {"fresh", hours(5), hours(1), false},
  };
  for (const auto& c : cases) {
    ManualClock at(BucketStart(3000) + c.since_bucket_start);
    const TimePoint now = at.WallNow();
    EXPECT_EQ(isTCTokenExpired(now - c.token_age, now), c.expired) << c.name;
  }
  EXPECT_TRUE(isTCTokenExpired(TimePoint{}, clock.WallNow())) << "zero time";

  const TimePoint now = clock.WallNow() + hours(2);
  EXPECT_TRUE(shouldSendNewTCToken(std::nullopt, now));
  EXPECT_FALSE(shouldSendNewTCToken(now - hours(1), now)) << "issued earlier in this bucket";
  EXPECT_TRUE(shouldSendNewTCToken(now - hours(3), now)) << "issued just before the bucket began";

  EXPECT_TRUE(shouldSendTCTokenInChatAction(kContact));
  EXPECT_TRUE(shouldSendTCTokenInChatAction(kContactLID));
  EXPECT_FALSE(shouldSendTCTokenInChatAction(*types::ParseJID("0@s.whatsapp.net")));
  EXPECT_FALSE(shouldSendTCTokenInChatAction(*types::ParseJID("1807055946647697@bot")));
  EXPECT_FALSE(shouldSendTCTokenInChatAction(*types::ParseJID("123-456@g.us")));
}

class StoredTokensTest : public ::testing::Test {
 protected:
  void Store(const types::JID& user, std::string token, TimePoint received, TimePoint issued = {}) {
    store::PrivacyToken t{user, Bytes(token.begin(), token.end()), received, issued};
    ASSERT_TRUE(host_.device_->PrivacyTokens->PutPrivacyTokens(Context(), {t}));
  }
  LocalUsersHost host_;
  PrivacyTokens tokens_{host_};
};

TEST_F(StoredTokensTest, TokenOfThePhoneNumberIsFoundUnderItsLID) {
  ASSERT_TRUE(host_.device_->LIDs->PutLIDMapping(Context(), kContactLID, kContact));
  const TimePoint now = host_.clock_->WallNow();
  Store(kContactLID, "fresh", now - days(2), now - hours(1));
  auto got = tokens_.ensureTCToken(Context(), *types::ParseJID("15550001111:3@s.whatsapp.net"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "fresh");
  // The stored issue time is remembered, so no new token is due in this bucket.
  EXPECT_EQ(tokens_.SenderTimestamp(kContactLID), now - hours(1));
  host_.WaitTasks();
}

TEST_F(StoredTokensTest, ExpiredTokenIsNotSentAndIsPruned) {
  const TimePoint now = host_.clock_->WallNow();
  Store(kContact, "old", now - days(40));
  Store(kContactLID, "new", now - days(1));
  auto got = tokens_.ensureTCToken(Context(), kContact);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  host_.WaitTasks();
  auto old = host_.device_->PrivacyTokens->GetPrivacyToken(Context(), kContact);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value()) << "pruned";
  EXPECT_TRUE(host_.log_->Contains("Removed 1 expired tctokens from DB"));
  auto kept = host_.device_->PrivacyTokens->GetPrivacyToken(Context(), kContactLID);
  ASSERT_TRUE(kept && kept->has_value());

  // A second call within a day starts no second pruning.
  Store(kContact, "old again", now - days(40));
  tokens_.deleteExpiredPrivacyTokens();
  host_.WaitTasks();
  auto again = host_.device_->PrivacyTokens->GetPrivacyToken(Context(), kContact);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
  host_.clock_->Advance(hours(25));
  tokens_.deleteExpiredPrivacyTokens();
  host_.WaitTasks();
  again = host_.device_->PrivacyTokens->GetPrivacyToken(Context(), kContact);
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace kestrel::e2e
