/*
 * Checks the event types and the data types they carry: how they print, how wrapped messages are
 * unwrapped and how JSON from the service is parsed. The printed forms follow Go's format verbs,
 * so type names, field names and time formats are compared as exact text. Secrets must stay out of
 * that text in the forms tested here. Several JSON tests parse a value, write it back and parse it
 * again, so the parser and the writer have to agree.
 */
#include "protocol/core/types/events/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/format.h"
#include "protocol/core/types/graphql_error.h"

namespace kestrel::events {
namespace {

using types::JID;
using namespace std::chrono_literals;

// A raw pointer and a shared_ptr both print with a star, as a Go pointer would. For an Event,
// TypeName gives the type it holds at the moment, so the name changes with the assignment.
TEST(EventsTest, TypeNames) {
  Message m;
  Message* p = &m;
  EXPECT_EQ(Sprintf("%T", m), "events.Message");
  EXPECT_EQ(Sprintf("%T", p), "*events.Message");
  EXPECT_EQ(Sprintf("%T", std::make_shared<Receipt>()), "*events.Receipt");
  EXPECT_EQ(Sprintf("%T", Connected{}), "events.Connected");
  EXPECT_EQ(Sprintf("%T", types::MessageInfo{}), "types.MessageInfo");
  Event e = CallOffer{};
  EXPECT_EQ(TypeName(e), "events.CallOffer");
  e = UnarchiveChatsSetting{};
  EXPECT_EQ(TypeName(e), "events.UnarchiveChatsSetting");
}

// %v prints values alone, %+v adds the field names and %#v starts with the type name. A record
// without fields prints as empty braces.
TEST(EventsTest, RecordForms) {
  KeepAliveTimeout k{3, types::Timestamp(1700000000s)};
  EXPECT_EQ(Sprintf("%v", k), "{3 2023-11-14 22:13:20 +0000 UTC}");
  EXPECT_EQ(Sprintf("%+v", k), "{ErrorCount:3 LastSuccess:2023-11-14 22:13:20 +0000 UTC}");
  EXPECT_EQ(Sprintf("%v", Connected{}), "{}");
  Presence pr{JID("1", "s.whatsapp.net"), true, {}};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Sprintf("%#v", pr).rfind("events.Presence{From:", 0), 0u) << Sprintf("%#v", pr);
  Receipt r;
  r.Chat = JID("1", "s.whatsapp.net");
  r.Sender = JID("1", "s.whatsapp.net");
  r.MessageIDs = {"A", "B"};
  r.Type = "read";
  std::string plus = Sprintf("%+v", r);
  // The embedded message source appears as a nested record under its own type name, not with its
  // fields mixed into the receipt's.
  EXPECT_NE(plus.find("MessageSource:{Chat:1@s.whatsapp.net Sender:1@s.whatsapp.net"), std::string::npos) << plus;
  EXPECT_NE(plus.find("MessageIDs:[A B]"), std::string::npos) << plus;
  // Wrapping the receipt in an Event must not change its text.
  Event e = r;
  EXPECT_EQ(Sprintf("%+v", e), plus);
}

TEST(EventsTest, SecretsAreRedacted) {
  // Both values contain secret-value, as does the QR code, so one search finds a leak of any of
  // them.
  RotateADVSecret rot{"old-secret-value", "new-secret-value"};
  // A QR code ends in the device's ADV secret key.
  QR qr{{"ref1,noise,identity,adv-secret-value"}};
  for (const char* verb : {"%v", "%+v", "%#v"}) {
    // The event form is checked as well, since a log may print the wrapper and not the record
    // itself.
    for (const std::string& text : {Sprintf(verb, rot), Sprintf(verb, qr), Sprintf(verb, Event(qr))}) {
      EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    }
  }
  // A media key sits deep inside the protobuf message, which the event holds in its raw and its
  // unwrapped form. The caption must still print, so hiding the whole message would fail the test.
  auto raw = std::make_shared<WAWebProtobufsE2E::Message>();
  raw->mutable_imagemessage()->set_mediakey("SUPERSECRETKEY");
  raw->mutable_imagemessage()->set_caption("hello");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  for (const char* verb : {"%v", "%+v", "%#v"}) {
    std::string text = Sprintf(verb, m);
    EXPECT_EQ(text.find("SUPERSECRETKEY"), std::string::npos) << text;
    EXPECT_NE(text.find("hello"), std::string::npos) << text;
  }
}

// The image lies inside a view-once wrapper, which lies inside an ephemeral one. Unwrapping goes
// from the outside in and sets a flag for each layer it removes. The V2 wrapper sets both the
// general view-once flag and its own.
TEST(EventsTest, UnwrapRawPeelsInOrder) {
  auto raw = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* v2 = raw->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessagev2()->mutable_message();
  v2->mutable_imagemessage()->set_caption("pic");
  // Set on the outermost message, where it would be lost if unwrapping simply took the inner one.
  raw->mutable_messagecontextinfo()->set_messagesecret("s");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  EXPECT_TRUE(m.IsEphemeral);
  EXPECT_TRUE(m.IsViewOnce);
  EXPECT_TRUE(m.IsViewOnceV2);
  EXPECT_FALSE(m.IsViewOnceV2Extension);
  EXPECT_FALSE(m.IsEdit);
  ASSERT_TRUE(m.Message_);
  EXPECT_EQ(m.Message_->imagemessage().caption(), "pic");
  // The context info of the raw message moves onto the unwrapped one.
  EXPECT_EQ(m.Message_->messagecontextinfo().messagesecret(), "s");
  // The raw message stays as it was received: the context info is added to the unwrapped message,
  // not written back into the raw tree.
  EXPECT_FALSE(raw->ephemeralmessage().message().viewoncemessagev2().message().has_messagecontextinfo());
}

// The device-sent wrapper comes off first and its destination and phash are kept in Info. The edit
// wrapper inside it is then removed as well, which leaves the plain text.
TEST(EventsTest, UnwrapRawDeviceSentAndEdit) {
  auto raw = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* sent = raw->mutable_devicesentmessage();
  sent->set_destinationjid("2@s.whatsapp.net");
  sent->set_phash("2:abc");
  sent->mutable_message()->mutable_editedmessage()->mutable_message()->set_conversation("fixed");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  ASSERT_TRUE(m.Info.DeviceSentMeta);
  EXPECT_EQ(m.Info.DeviceSentMeta->DestinationJID, "2@s.whatsapp.net");
  EXPECT_EQ(m.Info.DeviceSentMeta->Phash, "2:abc");
  EXPECT_TRUE(m.IsEdit);
  EXPECT_EQ(m.Message_->conversation(), "fixed");
  // A wrapper without an inner message is left as it is.
  auto empty = std::make_shared<WAWebProtobufsE2E::Message>();
  empty->mutable_ephemeralmessage();
  Message n;
  n.RawMessage = empty;
  n.UnwrapRaw();
  // The flag stays false because nothing was removed, and Message_ still holds the wrapper.
  EXPECT_FALSE(n.IsEphemeral);
  EXPECT_TRUE(n.Message_->has_ephemeralmessage());
}

// An unknown code keeps its number in the text, so 499 can still be told from other unknown codes.
// Of the codes tested, 401, 403 and 406 mean that the login is gone, while 405 does not.
TEST(EventsTest, ConnectFailureReason) {
  EXPECT_EQ(ConnectFailureReason{401}.String(), "401: logged out from another device");
  EXPECT_EQ(ConnectFailureReason{499}.String(), "499: unknown error");
  EXPECT_EQ(ConnectFailureReason{414}.String(), "414: messenger crypto auth token is invalid");
  EXPECT_EQ(ConnectFailureReason{503}.NumberString(), "503");
  EXPECT_TRUE(ConnectFailureReason{401}.IsLoggedOut());
  EXPECT_TRUE(ConnectFailureReason{403}.IsLoggedOut());
  EXPECT_TRUE(ConnectFailureReason{406}.IsLoggedOut());
  EXPECT_FALSE(ConnectFailureReason{405}.IsLoggedOut());
  EXPECT_EQ(Sprintf("%v", ConnectFailureReason{402}), "402: account temporarily banned");
}

// The expiry sentence appears only when there is a duration: 90 minutes print as 1h30m0s, and a
// zero duration leaves the sentence out. A known reason starts with its number; the unknown 105
// gives a general text without one.
TEST(EventsTest, TemporaryBan) {
  TemporaryBan ban{TempBanReason{101}, 90min};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
            "address books. The ban expires in 1h30m0s");
  EXPECT_EQ((TemporaryBan{TempBanReason{102}, {}}).String(),
            "You've been temporarily banned: 102: too many people blocked you");
  EXPECT_EQ(TempBanReason{105}.String(), "you may have violated the terms of service (unknown error)");
  EXPECT_EQ(
      (TemporaryBan{TempBanReason{106}, 30s}).String(),
      "You've been temporarily banned: 106: you sent too many messages to a broadcast list. The ban expires in 30s");
}

// The result tests true for events that end the session for good and false for a plain disconnect
// or a stream error. A temporary ban belongs to the first group despite its name.
TEST(EventsTest, PermanentDisconnects) {
  EXPECT_TRUE(PermanentDisconnectDescription(Event(LoggedOut{true, {401}})));
  EXPECT_TRUE(PermanentDisconnectDescription(Event(StreamReplaced{})));
  EXPECT_TRUE(PermanentDisconnectDescription(Event(TemporaryBan{})));
  EXPECT_TRUE(PermanentDisconnectDescription(Event(ClientOutdated{})));
  EXPECT_TRUE(PermanentDisconnectDescription(Event(CATRefreshError{})));
  EXPECT_TRUE(PermanentDisconnectDescription(Event(ConnectFailure{})));
  EXPECT_FALSE(PermanentDisconnectDescription(Event(Disconnected{})));
  EXPECT_FALSE(PermanentDisconnectDescription(Event(StreamError{})));
}

// When chat and sender are equal, one address is printed. Otherwise the text is sender in chat,
// and the sender keeps its device number, here 2.
TEST(MessageSourceTest, SourceString) {
  types::MessageSource s;
  s.Chat = JID("1", "s.whatsapp.net");
  s.Sender = s.Chat;
  EXPECT_EQ(s.SourceString(), "1@s.whatsapp.net");
  s.Chat = JID("123", "g.us");
  s.Sender = JID("1", 0, 2, 0, "s.whatsapp.net");
  EXPECT_EQ(s.SourceString(), "1:2@s.whatsapp.net in 123@g.us");
}

// The first error has all extensions, the second lacks is_retryable and the third has no
// extensions at all, so the defaults are covered too.
TEST(GraphQLErrorTest, TextForms) {
  auto errs = types::ParseGraphQLErrors(
      R"([{"message":"bad","path":["a"],"extensions":{"error_code":400,"is_retryable":true,"severity":"CRITICAL"}},
          {"message":"two","extensions":{"error_code":500,"severity":"WARNING"}},
          {"message":"three"}])");
  ASSERT_TRUE(errs) << errs.error().Message();
  ASSERT_EQ(errs->size(), 3u);
  EXPECT_EQ((*errs)[0].String(), "400 bad (CRITICAL)");
  EXPECT_TRUE((*errs)[0].IsRetryable);
  EXPECT_EQ((*errs)[0].Path, std::vector<std::string>{"a"});
  // A list shows its first error and counts the rest: three errors give two others. With one error
  // there is no suffix, and an empty list gives empty text.
  EXPECT_EQ(Error::Make<types::GraphQLErrors>(*errs).Message(), "400 bad (CRITICAL) (and 2 other errors)");
  EXPECT_EQ(Error::Make<types::GraphQLErrors>(std::vector{(*errs)[1]}).Message(), "500 two (WARNING)");
  EXPECT_EQ(Error::Make<types::GraphQLErrors>(std::vector<types::GraphQLError>{}).Message(), "");
  types::GraphQLErrors list(*errs);
  auto members = list.Members();
  ASSERT_EQ(members.size(), 3u);
  // Without extensions the code is 0 and the severity is empty, and the brackets are printed all
  // the same.
  EXPECT_EQ(members[2].Message(), "0 three ()");
  EXPECT_EQ(Sprintf("%v", (*errs)[0]), "400 bad (CRITICAL)");
  // This type has its own text form, which %v and %+v both use; the fields show only with %#v.
  EXPECT_EQ(Sprintf("%+v", (*errs)[0]), "400 bad (CRITICAL)");
  EXPECT_EQ(Sprintf("%T", (*errs)[0]), "types.GraphQLError");
  EXPECT_EQ(Sprintf("%#v", (*errs)[0]).rfind("types.GraphQLError{ErrorCode:400, IsRetryable:true,", 0), 0u)
      << Sprintf("%#v", (*errs)[0]);
}

// The state, verification, mute and role values are lowered when read, while the reaction code
// value keeps its case. Numbers and times arrive as strings and are converted.
TEST(NewsletterTest, MetadataJSON) {
  auto m = types::ParseNewsletterMetadata(R"({"id":"123@newsletter","state":{"type":"ACTIVE"},
      "thread_metadata":{"creation_time":"1700000000","invite":"inv","name":{"text":"N","id":"1","update_time":"1700000000000001"},
      "description":{"text":"D","id":"2","update_time":"0"},"subscribers_count":"42","verification":"VERIFIED",
      "preview":{"url":"u","id":"p","type":"PREVIEW","direct_path":"/d","hash":"h"},
      "settings":{"reaction_codes":{"value":"ALL"}}},
      "viewer_metadata":{"mute":"ON","role":"SUBSCRIBER"}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, JID("123", "newsletter"));
  EXPECT_EQ(m->State.Type, "active");
  EXPECT_EQ(m->ThreadMeta.CreationTime, types::Timestamp(1700000000s));
  // The update time of the name counts microseconds, unlike the creation time above, which counts
  // seconds.
  EXPECT_EQ(m->ThreadMeta.Name.UpdateTime, types::Timestamp(1700000000000001us));
  EXPECT_EQ(m->ThreadMeta.SubscriberCount, 42);
  EXPECT_EQ(m->ThreadMeta.VerificationState, "verified");
  // The JSON has a preview but no picture, and the missing one must stay unset.
  EXPECT_FALSE(m->ThreadMeta.Picture);
  EXPECT_EQ(m->ThreadMeta.Preview.DirectPath, "/d");
  EXPECT_EQ(m->ThreadMeta.Settings.ReactionCodes.Value, "ALL");
  ASSERT_TRUE(m->ViewerMeta);
  EXPECT_EQ(m->ViewerMeta->Mute, "on");
  EXPECT_EQ(m->ViewerMeta->Role, "subscriber");
  // The written JSON must give back an equal value, so the writer has to use the units and field
  // names that the parser expects.
  auto back = types::ParseNewsletterMetadata(types::NewsletterMetadataToJSON(*m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
  // A count that isn't a number makes the parse fail; it doesn't become zero.
  EXPECT_FALSE(types::ParseNewsletterMetadata(R"({"thread_metadata":{"subscribers_count":"x"}})"));
}

// Each parser looks for its own object under data and adds the notification details passed in
// beside it. Missing optional fields are accepted, as in the join case, but a missing object is an
// error.
TEST(MexTest, Notifications) {
  MexNotificationData mex{types::Timestamp(5s), "NotificationNewsletterLeave"};
  auto leave =
      ParseNewsletterLeave(R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"9@newsletter","role":"GUEST"}}})", mex);
  ASSERT_TRUE(leave) << leave.error().Message();
  EXPECT_EQ(leave->ID, JID("9", "newsletter"));
  EXPECT_EQ(leave->Role, "guest");
  EXPECT_EQ(leave->Mex.OpName, "NotificationNewsletterLeave");
  auto ms = ParseNewsletterMilestone(
      R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"9@newsletter","message_server_id":"77","type":"x","value":3,"reaction_code":"r"}}})",
      mex);
  ASSERT_TRUE(ms) << ms.error().Message();
  // The message id comes as a string and the value as a number; both end up as integers.
  EXPECT_EQ(ms->MessageServerID, 77);
  EXPECT_EQ(ms->Value, 3);
  auto join = ParseNewsletterJoin(R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"9@newsletter"}}})", mex);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->ID, JID("9", "newsletter"));
  auto lock = ParseNotifyAccountReachoutTimelock(
      R"({"data":{"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"100"}}})", mex);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->IsActive);
  // The end time is written back as a string of seconds, just as it came. A default value writes
  // no fields at all.
  EXPECT_EQ(NotifyAccountReachoutTimelockToJSON(*lock), R"({"is_active":true,"time_enforcement_ends":"100"})");
  EXPECT_EQ(NotifyAccountReachoutTimelockToJSON({}), "{}");
  EXPECT_FALSE(ParseNewsletterLeave(R"({"data":{}})", mex));
  EXPECT_FALSE(ParseNewsletterMuteChange("not json", mex));
}

// Binary fields arrive as base64 and are decoded: AQID gives 1, 2, 3. The id BAU has only three
// characters, so the decoder must accept text without padding; it gives 4, 5.
TEST(WebAuthnTest, ParsesRequest) {
  auto k = types::ParseWebAuthnPublicKey(
      R"({"challenge":"AQID","timeout":60000,"rpId":"example","allowCredentials":[{"id":"BAU","type":"public-key","transports":["internal"]}],"userVerification":"required","extensions":{"a":1}})");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->Challenge, (Bytes{1, 2, 3}));
  EXPECT_EQ(k->Timeout, 60000);
  ASSERT_EQ(k->AllowCredentials.size(), 1u);
  EXPECT_EQ(k->AllowCredentials[0].ID, (Bytes{4, 5}));
  EXPECT_EQ(k->AllowCredentials[0].Transports, std::vector<std::string>{"internal"});
  // Extensions aren't interpreted but kept as JSON text, so unknown ones survive the round trip
  // below.
  EXPECT_EQ(k->Extensions, R"({"a":1})");
  auto back = types::ParseWebAuthnPublicKey(types::WebAuthnPublicKeyToJSON(*k));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *k);
}

}  // namespace
}  // namespace kestrel::events
