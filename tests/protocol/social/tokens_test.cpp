// Privacy tokens issued and received, contact-sync tokens and the pruning of
// expired tokens at connect, against the simulated service.
#include <gtest/gtest.h>

#include "protocol/e2e/cs_token.h"
#include "tests/protocol/social/users_fixture.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::social {
namespace {

using sim::Eventually;
using std::chrono::days;
using std::chrono::hours;

class TokensTest : public UsersFixture {
 protected:
  TokensTest() : UsersFixture(false) {}
  e2e::PrivacyTokens& tokens() { return module_->tokens; }
  // A round trip that the service answers after everything sent before it.
  void Barrier() { ASSERT_TRUE(users().TryFetchPrivacySettings(Context(), true)); }
};

TEST_F(TokensTest, OwnTokenIsIssuedOncePerWeekBucket) {
  Connect();
  ASSERT_TRUE(device()->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{kAlice, ToBytes("from-alice"), harness_.clock->WallNow(), {}}}));
  for (int i = 0; i < 3; i++) tokens().IssueAfterSendIfDue(Context(), kAlice);
  tokens().IssueAfterSendIfDue(Context(), *types::ParseJID("0@s.whatsapp.net"));
  tokens().IssueAfterSendIfDue(Context(), *types::ParseJID("1807055946647697@bot"));
  ASSERT_TRUE(Eventually([&] { return !service_->Issued().empty(); }));
  Barrier();
  ASSERT_EQ(service_->Issued().size(), 1u);
  EXPECT_EQ(service_->Issued()[0].jid, "15550001111@s.whatsapp.net");
  // The issue time is kept beside the contact's token.
  ASSERT_TRUE(Eventually([&] {
    auto t = device()->PrivacyTokens->GetPrivacyToken(Context(), kAlice);
    return t && *t && (*t)->SenderTimestamp != TimePoint{};
  }));

  harness_.clock->Advance(days(7));
  tokens().IssueAfterSendIfDue(Context(), kAlice);
  tokens().IssueAfterSendIfDue(Context(), kAlice);
  ASSERT_TRUE(Eventually([&] { return service_->Issued().size() >= 2; }));
  Barrier();
  EXPECT_EQ(service_->Issued().size(), 2u);
}

TEST_F(TokensTest, PresenceSubscriptionUsesTheModuleToken) {
  harness_.client->EnsureTCTokenHook = EnsureTCTokenHook(module_);
  Connect();
  const TimePoint now = harness_.clock->WallNow();
  // Issued earlier this week: the next send must not issue again.
  const TimePoint issued = TimePoint{} + std::chrono::seconds(e2e::tcTokenBucket(now) * e2e::kTCTokenBucketSeconds);
  ASSERT_TRUE(device()->LIDs->PutLIDMapping(Context(), kAliceLID, kAlice));
  ASSERT_TRUE(device()->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{kAliceLID, ToBytes("from-alice"), now - hours(1), issued}}));
  ASSERT_TRUE(harness_.client->SubscribePresence(Context(), kAlice));
  auto sent = harness_.FromClient(sim::NodeMatch{"presence", "", "subscribe"});
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].node.GetChildren().size(), 1u);
  const auto& tctoken = sent[0].node.GetChildren()[0];
  EXPECT_EQ(tctoken.Tag, "tctoken");
  const auto* bytes = std::get_if<Bytes>(&tctoken.Content);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(*bytes, ToBytes("from-alice"));

  EXPECT_EQ(tokens().SenderTimestamp(kAliceLID), issued);
  tokens().IssueAfterSendIfDue(Context(), kAlice);
  EXPECT_EQ(tokens().SenderTimestamp(kAliceLID), issued) << "a token was issued again";
  Barrier();
  EXPECT_TRUE(service_->Issued().empty());
}

TEST_F(TokensTest, FailedIssueLeavesTheTokenDue) {
  Connect();
  service_->FailIssues(1);
  tokens().IssueAfterSendIfDue(Context(), kBob);
  ASSERT_TRUE(Eventually([&] { return harness_.log->Contains("Failed to issue privacy token for 15550002222"); }));
  EXPECT_TRUE(service_->Issued().empty());
  tokens().IssueAfterSendIfDue(Context(), kBob);
  ASSERT_TRUE(Eventually([&] { return service_->Issued().size() == 1; }));
}

TEST_F(TokensTest, ReceivedTokensAreStoredOnlyForTrustedContacts) {
  Connect();
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(harness_.clock->WallNow().time_since_epoch()).count();
  ASSERT_TRUE(service_->PushPrivacyToken("15550002222@s.whatsapp.net", "other_kind", ToBytes("nope"), t));
  ASSERT_TRUE(service_->PushPrivacyToken("15550001111@s.whatsapp.net", "trusted_contact", ToBytes("yes"), t));
  ASSERT_TRUE(Eventually([&] {
    auto got = tokens().ensureTCToken(Context(), kAlice);
    return got && *got == ToBytes("yes");
  }));
  auto bob = device()->PrivacyTokens->GetPrivacyToken(Context(), kBob);
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->has_value());
  EXPECT_TRUE(harness_.log->Contains("privacy_token notification contained unexpected token type other_kind"));
}

TEST_F(TokensTest, ContactSyncTokenMatchesTheServiceComputation) {
  Connect();
  auto& host = module_->adapter;
  const Bytes salt = ToBytes("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(e2e::generateCsToken(host, Context(), kAlice).empty()) << "no salt yet";
  ASSERT_TRUE(e2e::storeNCTSalt(host, Context(), salt));
  EXPECT_TRUE(e2e::generateCsToken(host, Context(), kAlice).empty()) << "no LID known";
  ASSERT_TRUE(device()->LIDs->PutLIDMapping(Context(), kAliceLID, kAlice));
  const Bytes want = sim::ExpectedCsToken(salt, "200000000000001@lid");
  EXPECT_EQ(e2e::generateCsToken(host, Context(), *types::ParseJID("15550001111:4@s.whatsapp.net")), want);
  EXPECT_EQ(e2e::generateCsToken(host, Context(), kAliceLID), want);
  EXPECT_TRUE(e2e::generateCsToken(host, Context(), *types::ParseJID("0@s.whatsapp.net")).empty());
  ASSERT_TRUE(e2e::storeNCTSalt(host, Context(), {}));  // ignored
  EXPECT_EQ(e2e::generateCsToken(host, Context(), kAliceLID), want);
  ASSERT_TRUE(e2e::clearNCTSalt(host, Context()));
  EXPECT_TRUE(e2e::generateCsToken(host, Context(), kAliceLID).empty());
}

TEST_F(TokensTest, ExpiredTokensAreDeletedAtConnect) {
  const TimePoint now = harness_.clock->WallNow();
  ASSERT_TRUE(device()->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{kAlice, ToBytes("old"), now - days(35), {}},
                  store::PrivacyToken{kBob, ToBytes("new"), now - hours(2), {}}}));
  harness_.client->DeleteExpiredPrivacyTokensHook = DeleteExpiredPrivacyTokensHook(module_);
  Connect();
  ASSERT_TRUE(Eventually([&] { return harness_.log->Contains("Removed 1 expired tctokens from DB"); }));
  auto old = device()->PrivacyTokens->GetPrivacyToken(Context(), kAlice);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
  auto kept = device()->PrivacyTokens->GetPrivacyToken(Context(), kBob);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

}  // namespace
}  // namespace kestrel::social
