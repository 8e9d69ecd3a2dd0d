// Sending what the user typed, through a stand-in for the protocol's send that acknowledges, fails, stays silent
// or holds its answer until the test lets it go: the echo modes, the refusals, replies, votes and read receipts.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "linked_handler.h"
#include "session/send_message.h"
#include "test_content.h"
#include "tests/service/users/sim_secrets.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;
using testing::Record;
using WAWebProtobufsE2E::Message;

constexpr char kContact[] = "4915550001@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";
// The time in seconds that the fake server gives each acknowledged message; Cache dates its
// messages 60 seconds earlier.
constexpr int64_t kSentAt = 1709647629;

using testing::J;

Message Parse(const std::string& text) { return testing::ParseContent(text); }

// What the protocol side would do with a send.
enum class Answer { kAck, kFail, kNoAnswer, kTimedOut };

// Called from the test's thread as well as from the handler's workers, so all state is guarded by
// one mutex. One condition variable serves every change, which is why waiters use predicates and
// changes wake all of them.
class FakeSend {
 public:
  Result<SentMessage> Send(const Context& ctx, const types::JID& to, const Message& content, const std::string& id) {
    std::unique_lock lock(mu_);
    // The send is recorded before the wait and before the answer is chosen, so tests can look at a
    // held send and failed sends are counted too.
    sent_.push_back({to, content});
    ids_.push_back(id);
    deadlines_.push_back(ctx.Deadline());
    entered_ = true;
    changed_.notify_all();
    // Held sends wait for the test, or for their context, but never past the deadline.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !hold_ || ctx.Done(); });
    // Read after the wait, so an answer set while a send is held still applies to it. Without a
    // hold the wait ends at once; a send held for the full ten seconds goes on to its answer as
    // well.
    switch (answer_) {
      case Answer::kFail:
        return Fail(Error::New("the server refused the message"));
      case Answer::kNoAnswer:
        // Wraps the deadline error, so its text follows the colon: "failed to get reply to
        // message: context deadline exceeded".
        return Fail(Errorf("failed to get reply to message: %w", kErrDeadlineExceeded));
      case Answer::kTimedOut:  // the protocol's own send timeout
        // Carries its text alone and does not wrap the deadline error, unlike the answer above.
        return Fail(Error::New("timed out waiting for message send response"));
      case Answer::kAck:
        break;
    }
    // Counts acknowledged sends only, and names a message only when the caller passed no id. The
    // ids seen in these tests normally come from the fixture's new_id.
    ++acks_;
    return SentMessage{.ID = id.empty() ? Sprintf("SENT%d", acks_) : id,
                       .Timestamp = types::Timestamp(std::chrono::seconds(kSentAt)),
                       .Sender = J(testing::kLinkedDevice)};
  }
  Status MarkRead(const std::vector<std::string>& ids, const types::JID& chat, const types::JID& sender) {
    std::lock_guard lock(mu_);
    // One line per call, in the form "chat sender [R1 R2]", so tests can compare chat, sender and
    // the grouping of ids at once.
    receipts_.push_back(Sprintf("%s %s %v", chat.String(), sender.String(), ids));
    changed_.notify_all();
    return Ok();
  }
  // Receipts go out on the handler's receipt worker.
  std::vector<std::string> WaitReceipts(size_t n) {
    std::unique_lock lock(mu_);
    // If too few receipts arrive within ten seconds, those present are returned, and the caller's
    // comparison fails instead of the test hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return receipts_.size() >= n; });
    return receipts_;
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Lets the held send go on and keeps later ones from being held until Hold is called again.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // The flag is never cleared, so this only tells that some send has arrived since the fake was
    // made. It is of use for the first send of a test.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  std::vector<std::pair<types::JID, Message>> Sent() {
    // Hands out a copy made under the lock, because a worker may append while the test is still
    // reading.
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Receipts() {
    std::lock_guard lock(mu_);
    return receipts_;
  }
  // The id each send was given.
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // The deadline of each send's context.
  std::vector<std::optional<Context::Clock::time_point>> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Answer answer_ = Answer::kAck;
  bool hold_ = false;
  bool entered_ = false;
  int acks_ = 0;
  std::vector<std::pair<types::JID, Message>> sent_;
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
  std::vector<std::string> ids_;
  std::vector<std::string> receipts_;
};

class SendMessageTest : public testing::LinkedHandlerTest {
 protected:
  void SetUp() override {
    LinkedHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    // Replaces the handler's ways out with the fake, so that the code under test runs as usual up
    // to the point where a message would leave.
    h_->outgoing.send = [this](const Context& ctx, const types::JID& to, const Message& content,
                               const std::string& id) { return fake_.Send(ctx, to, content, id); };
    // Ids are drawn before the send and count up from SENT1 in each test, which lets tests look up
    // a message by a fixed id.
    h_->outgoing.new_id = [this] { return Sprintf("SENT%d", ++ids_); };
    h_->outgoing.mark_read = [this](const Context&, const std::vector<std::string>& ids, const types::JID& chat,
                                    const types::JID& sender) { return fake_.MarkRead(ids, chat, sender); };
  }
  void TearDown() override {
    // A test that stops early can leave a send held. Releasing it first keeps a worker from
    // sitting in the fake while the handler is taken down.
    fake_.Release();
    LinkedHandlerTest::TearDown();
  }

  // Callers wrap literals in std::string so that the string alternative is chosen plainly; a bare
  // character pointer could also convert to bool.
  void Set(const std::string& key, std::variant<int, bool, std::string> value) {
    FakeHost::Get().SetSetting(FakeAccount(0), key, std::move(value));
  }
  int Send(const std::string& text, const char* who = kContact, bool is_group = false) {
    // Goes in through the C entry point that the host calls, so the account lookup and the
    // returned codes are tested too.
    return lark_session_send_message(FakeAccount(0), who, text.c_str(), is_group ? 1 : 0);
  }
  // Returns once every send queued before has finished: the handler's worker runs its queue in order.
  void Drain() {
    // The promise is fulfilled by a job queued behind the earlier sends. An assertion failing here
    // leaves only this helper, so the calling test carries on.
    std::promise<void> done;
    ASSERT_TRUE(
        h_->Enqueue("drain", std::chrono::seconds(10), [&](const HandlerPtr&, const Context&) { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  std::vector<Record> Lines(int msgtype) { return FakeHost::Get().Records(msgtype); }
  std::vector<std::string> SystemTexts() {
    // A record without text becomes an empty string and still counts, so comparisons of the whole
    // list notice it.
    std::vector<std::string> out;
    for (const auto& r : Lines(LARK_MESSAGE_SYSTEM)) out.push_back(r.text.value_or(""));
    return out;
  }
  // Puts a received message into the cache as handling it would.
  void Cache(const std::string& id, const std::string& content, const char* chat = kContact) {
    Message m = Parse(content);
    types::MessageSource source;
    source.Chat = J(chat);
    source.Sender = J(kContact);
    // The group flag follows from the server part of the chat address, so callers need to pass
    // only the chat. The sender is the contact in either case.
    source.IsGroup = J(chat).Server == types::kGroupServer;
    // Every message added here bears the same time, so only the order of the calls tells a newer
    // one from an older one.
    h_->cachedMessages.Add(m, id, LocalTime(types::Timestamp(std::chrono::seconds(kSentAt - 60))), J(chat), J(kContact),
                           source, 100);
  }

  FakeSend fake_;
  std::atomic<int> ids_{0};
};

TEST_F(SendMessageTest, EchoModes) {
  // Holds tags and an entity, so that the line shown in the session, which keeps them, differs
  // from the content sent, which is "hello you & me".
  const std::string typed = "hello <b>you</b> &amp; me";
  struct Case {
    std::string echo;  // empty: never stored, so the fallback "on-success" applies
    Answer answer;
    // "internal" waits for the answer and returns 1 or -1 by it. "immediately" returns 1 and the
    // other modes return 0 whatever the answer turns out to be, since the call does not wait for
    // it.
    int result;
    bool session_echo;  // the session shows the sent line
  } cases[] = {
      {"internal", Answer::kAck, 1, false},
      {"internal", Answer::kFail, -1, false},
      {"internal", Answer::kNoAnswer, -1, false},
      {"on-success", Answer::kAck, 0, true},
      {"on-success", Answer::kFail, 0, false},
      {"on-success", Answer::kNoAnswer, 0, false},
      {"", Answer::kAck, 0, true},
      {"immediately", Answer::kAck, 1, false},
      {"immediately", Answer::kFail, 1, false},
      {"immediately", Answer::kNoAnswer, 1, false},
      {"never", Answer::kAck, 0, false},
      {"never", Answer::kFail, 0, false},
  };
  for (const auto& c : cases) {
    const std::string name = (c.echo.empty() ? "unset" : c.echo) + " " + std::to_string(static_cast<int>(c.answer));
    // Starts each case with an empty record list and unset settings, so the counts below belong to
    // this case alone. The account and the cache size must then be set again.
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    FakeHost::Get().SetSetting(FakeAccount(0), "message-cache-size", 100);
    if (!c.echo.empty()) Set("echo-sent-messages", c.echo);
    fake_.SetAnswer(c.answer);
    // The handler and its cache live on through all cases, so the checks compare with the size at
    // the start of the case.
    const size_t cached = h_->cachedMessages.Size();

    EXPECT_EQ(Send(typed), c.result) << name;
    // Outside "internal" the send may still be under way when the call returns; checking before it
    // has finished would be a race.
    Drain();

    const auto texts = Lines(LARK_MESSAGE_TEXT);
    const auto system = SystemTexts();
    if (c.answer == Answer::kAck) {
      EXPECT_TRUE(system.empty()) << name;
      // The message is cached in every mode, also when no line is shown, so that it can be quoted
      // later.
      EXPECT_EQ(h_->cachedMessages.Size(), cached + 1) << name;
    } else {
      const std::string why = c.answer == Answer::kFail ? "the server refused the message"
                                                        : "failed to get reply to message: context deadline exceeded";
      // The error line appears in each mode. Where the result does not depend on the answer, it is
      // the only way the user learns of the failure.
      EXPECT_EQ(system, std::vector<std::string>{"Error sending message: " + why}) << name;
      EXPECT_EQ(h_->cachedMessages.Size(), cached) << name;
    }
    // Must be an assertion that stops the test, because the checks below index into the list.
    ASSERT_EQ(texts.size(), c.session_echo ? 1u : 0u) << name;
    if (!c.session_echo) continue;
    EXPECT_EQ(texts[0].remoteJid, kContact) << name;
    EXPECT_EQ(texts[0].senderJid, testing::kLinkedUser) << name;
    EXPECT_TRUE(texts[0].isOutgoing) << name;
    EXPECT_FALSE(texts[0].isGroup) << name;
    EXPECT_FALSE(texts[0].name.has_value()) << name;
    // The number goes on counting over the cases, so only the prefix is compared.
    EXPECT_TRUE(texts[0].messageId.has_value() && texts[0].messageId->starts_with("SENT")) << name;
    EXPECT_EQ(texts[0].timestamp, kSentAt) << name;
    EXPECT_EQ(texts[0].text, typed) << name;  // as the host passed it in
  }
  // What went out: the decomposed text.
  ASSERT_FALSE(fake_.Sent().empty());
  EXPECT_EQ(fake_.Sent().back().second.conversation(), "hello you & me");
  EXPECT_EQ(fake_.Sent().back().first, J(kContact));
}

TEST_F(SendMessageTest, OnSuccessShowsTheLineOnlyOnceTheServerAnswered) {
  fake_.Hold();
  EXPECT_EQ(Send("wait for it"), 0);
  // Makes sure the send has reached the fake. Otherwise the empty list below might only mean that
  // the worker had not started yet.
  ASSERT_TRUE(fake_.WaitEntered());
  EXPECT_TRUE(Lines(LARK_MESSAGE_TEXT).empty());
  fake_.Release();
  Drain();
  ASSERT_EQ(Lines(LARK_MESSAGE_TEXT).size(), 1u);
  EXPECT_EQ(Lines(LARK_MESSAGE_TEXT)[0].text, "wait for it");

  // The sent message is cached as this device's own, so that it can be quoted.
  const auto entry = h_->cachedMessages.FindByID("SENT1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Message.conversation(), "wait for it");
  EXPECT_EQ(entry->Chat, J(kContact));
  // The device address comes from the server's answer; the session's own line shows the user's
  // address instead.
  EXPECT_EQ(entry->Sender, J(testing::kLinkedDevice));
  EXPECT_TRUE(entry->Source.IsFromMe);
  EXPECT_FALSE(entry->Source.IsGroup);
  EXPECT_EQ(entry->Source.Chat, J(kContact));
}

TEST_F(SendMessageTest, ImmediatelyReturnsBeforeTheServerAnswers) {
  Set("echo-sent-messages", std::string("immediately"));
  fake_.Hold();
  // The fake is still holding the send here, so the result cannot depend on the server's answer.
  EXPECT_EQ(Send("right away"), 1);
  ASSERT_TRUE(fake_.WaitEntered());
  fake_.Release();
  Drain();
  // The result 1 leaves the echo to the host; a line from the session as well would show the
  // message twice.
  EXPECT_TRUE(Lines(LARK_MESSAGE_TEXT).empty());
  EXPECT_TRUE(SystemTexts().empty());
}

TEST_F(SendMessageTest, GroupSendGoesToTheGroupWithItsFlag) {
  Set("echo-sent-messages", std::string("on-success"));
  EXPECT_EQ(Send("hi all", kGroup, true), 0);
  Drain();
  ASSERT_EQ(fake_.Sent().size(), 1u);
  EXPECT_EQ(fake_.Sent()[0].first, J(kGroup));
  const auto texts = Lines(LARK_MESSAGE_TEXT);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].remoteJid, kGroup);
  EXPECT_TRUE(texts[0].isGroup);
  const auto entry = h_->cachedMessages.FindByID("SENT1");
  ASSERT_TRUE(entry);
  // The flag has to reach the cached source too, since later commands on this message build their
  // keys from it.
  EXPECT_TRUE(entry->Source.IsGroup);
}

TEST_F(SendMessageTest, UnparsableRecipientIsAFatalError) {
  Set("echo-sent-messages", std::string("internal"));
  // The address has a server but no user before the "@", so parsing fails and nothing may reach
  // the fake.
  EXPECT_EQ(Send("hello", "@s.whatsapp.net"), -1);
  const auto errors = Lines(LARK_MESSAGE_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().subtype, 1);
  EXPECT_NE(errors.back().text.value_or("").find("no user specified"), std::string::npos);
  EXPECT_TRUE(fake_.Sent().empty());
}

TEST_F(SendMessageTest, WithoutAHandlerTheAccountIsNotConnected) {
  EXPECT_EQ(lark_session_send_message(FakeAccount(5), kContact, "hi", 0), -107);
}

// Contents and refusals, sent synchronously ("internal") so that each line is there when the call returns.
TEST_F(SendMessageTest, ContentsAndRefusals) {
  Set("echo-sent-messages", std::string("internal"));
  Cache("Q1", R"(conversation: "lunch at noon?")");
  // Q1, Q2 and G1 all contain "lunch" and bear the same time. A search for "lunch" in the
  // contact's chat must find Q2, which was added after Q1, and must pass over G1, which is newer
  // still but belongs to the group.
  Cache("Q2", R"(extendedTextMessage { text: "lunch at one?" })");
  Cache("G1", R"(conversation: "lunch in the group")", kGroup);
  struct Case {
    std::string name;
    std::string typed;
    std::string sent;  // text form of the content, empty: nothing sent
    std::string system = {};
    // Whole days, sent as seconds: 7 becomes 7 * 86400 = 604800. With a non-zero value even plain
    // text goes out as extendedTextMessage, because a bare conversation has no room for the
    // context info. Zero leaves the expiration out.
    int expiration_days = 0;
  } cases[] = {
      {"markup", "a<br>b &lt;c&gt;", R"(conversation: "a\nb <c>")"},
      {"expiration", "bye", R"(extendedTextMessage { text: "bye" contextInfo { expiration: 604800 } })", "", 7},
      {"reply by id", "?r Q1 yes please",
       R"(extendedTextMessage { text: "yes please" contextInfo { stanzaID: "Q1"
          participant: "4915550001@s.whatsapp.net" quotedMessage { conversation: "lunch at noon?" } } })"},
      {"reply by text, newest first", "?reply lunch ok",
       R"(extendedTextMessage { text: "ok" contextInfo { stanzaID: "Q2"
          participant: "4915550001@s.whatsapp.net" quotedMessage { extendedTextMessage { text: "lunch at one?" } } } })"},
      {"expiring reply", "?r noon ok",
       R"(extendedTextMessage { text: "ok" contextInfo { stanzaID: "Q1"
          participant: "4915550001@s.whatsapp.net" quotedMessage { conversation: "lunch at noon?" }
          expiration: 86400 } })",
       "", 1},
      {"reference and nothing more is sent as typed", "?r Q1", R"(conversation: "?r Q1")"},
      {"unknown reference", "?r nowhere ok", "", "Unable to prepare reply: Quoted message not found in cache."},
      {"two images", "<img id=\"1\"><img id=\"2\">", "", "May only sent one image per message."},
      {"image and text", "look <img id=\"1\">", "",
       "May send an image or some text, but not both in the same message."},
      {"vote without poll", "?vote", "", "Unable to vote: usage is ?vote ID [OPTION…]"},
      {"vote with a bad option", "?vote Lunch one", "", "Unable to vote: one is not an option number"},
      {"vote in an unknown poll", "?vote Lunch 1", "", "Unable to vote: Poll not found in cache."},
  };
  for (const auto& c : cases) {
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    Set("message-cache-size", 100);
    // The reset has cleared the mode as well. Under the fallback the call would return 0 before
    // the send was done.
    Set("echo-sent-messages", std::string("internal"));
    Set("message-expiration", c.expiration_days);
    // The fake keeps what it was sent over all cases, so each case compares with the count at its
    // start.
    const size_t before = fake_.Sent().size();
    EXPECT_EQ(Send(c.typed), c.sent.empty() ? -1 : 1) << c.name;
    const auto sent = fake_.Sent();
    if (c.sent.empty()) {
      EXPECT_EQ(sent.size(), before) << c.name;
    } else {
      ASSERT_EQ(sent.size(), before + 1) << c.name;
      // Compares field by field, so the spacing and line breaks of the expected text do not
      // matter.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sent.back().second, Parse(c.sent)))
          << c.name << "\n got: " << sent.back().second.ShortDebugString();
    }
    // The whole list is compared: a refusal gives exactly one line, and a successful send gives
    // none.
    EXPECT_EQ(SystemTexts(), c.system.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.system})
        << c.name;
    // The refusal must show up in the chat where the text was typed.
    for (const auto& r : Lines(LARK_MESSAGE_SYSTEM)) EXPECT_EQ(r.remoteJid, kContact) << c.name;
  }
}

TEST_F(SendMessageTest, MessageCommandsKeyByTheStoredSourceAndKeepTheCacheWhenASendFails) {
  Set("echo-sent-messages", std::string("internal"));
  Cache("G1", R"(conversation: "lunch in the group")", kGroup);
  // A message that arrived under the contact's LID is shown, and cached, in the phone number's chat.
  Message m = Parse(R"(conversation: "from the LID")");
  types::MessageSource lid_source;
  // The source names the LID chat while the cache files the message under the phone number's chat.
  // A reaction typed in the latter must find it, yet its key must carry "777@lid", the chat the
  // message really came from.
  lid_source.Chat = J("777@lid");
  lid_source.Sender = J("777:2@lid");
  h_->cachedMessages.Add(m, "L1", LocalTime(types::Timestamp(std::chrono::seconds(kSentAt))), J(kContact), J(kContact),
                         lid_source, 100);
  Message own = Parse(R"(conversation: "mine")");
  types::MessageSource own_source;
  own_source.Chat = J(kContact);
  own_source.Sender = J(testing::kLinkedDevice);
  // Marks the message as this account's own, the one the edit and deletion cases below refer to.
  own_source.IsFromMe = true;
  h_->cachedMessages.Add(own, "OWN1", LocalTime(types::Timestamp(std::chrono::seconds(kSentAt))), J(kContact),
                         J(testing::kLinkedDevice), own_source, 100);

  struct Case {
    std::string typed;
    const char* chat;
    Answer answer;
    std::string system;
    // The group's key names the participant, since the chat alone does not tell who wrote the
    // message; the key for the one-to-one chat has none.
    std::string key = {};  // of what went out, in text form; empty when the send fails
  } cases[] = {
      {"?react L1 👍", kContact, Answer::kAck, "Reacted with 👍 to message „from the LID“.",
       R"(remoteJID: "777@lid" fromMe: false ID: "L1")"},
      {"?react G1 👍", kGroup, Answer::kAck, "Reacted with 👍 to message „lunch in the group“.",
       R"(remoteJID: "120363000000000001@g.us" fromMe: false ID: "G1" participant: "4915550001@s.whatsapp.net")"},
      {"?react OWN1 👍", kContact, Answer::kFail, "Error sending reaction: the server refused the message"},
      {"?edit OWN1 changed", kContact, Answer::kFail, "Error sending edit: the server refused the message"},
      {"?delete OWN1", kContact, Answer::kNoAnswer,
       "Error sending deletion: failed to get reply to message: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    Set("echo-sent-messages", std::string("internal"));
    fake_.SetAnswer(c.answer);
    const size_t before = fake_.Sent().size();
    // Compares pointers, not text. This works because the table uses the kGroup array itself; an
    // equal string from elsewhere would not count as the group.
    EXPECT_EQ(Send(c.typed, c.chat, c.chat == kGroup), c.key.empty() ? -1 : 1) << c.typed;
    EXPECT_EQ(SystemTexts(), std::vector<std::string>{c.system}) << c.typed;
    const auto sent = fake_.Sent();
    // A failing case counts as sent too, because the fake records before it answers. This shows
    // that the error came from the send and not from an earlier refusal.
    ASSERT_EQ(sent.size(), before + 1) << c.typed;
    if (!c.key.empty()) {
      EXPECT_EQ(sent.back().second.reactionmessage().key().ShortDebugString(), c.key) << c.typed;
    }
  }
  // A failed edit or deletion leaves the message as it was.
  EXPECT_EQ(h_->cachedMessages.FindByID("OWN1")->Message.conversation(), "mine");
}

// A vote names its options by the SHA-256 of their names, so the expected names are hashed for the
// comparison.
std::string Sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is given because a digest may contain zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST_F(SendMessageTest, VotesInACachedPoll) {
  Set("echo-sent-messages", std::string("internal"));
  const Bytes secret(32, 0x5a);
  // Stored under the poll's chat, sender and id, and needed before voting, since the vote is
  // encrypted with it. POLL1 gets none, as its only case is refused.
  ASSERT_TRUE(h_->client->Store->MsgSecrets->PutMessageSecret(Context(), J(kContact), J(kContact), "POLL9", secret));
  // Sets no limit on the answers, and a vote for two options passes. The second poll allows one,
  // so "1 2" is refused there.
  Cache("POLL9", R"(pollCreationMessageV3 { name: "Lunch" options { optionName: "Pizza" } options { optionName: "Soup" }
                    options { optionName: "Salad" } })");
  Cache("POLL1", R"(pollCreationMessage { name: "Quick" options { optionName: "A" } options { optionName: "B" }
                    selectableOptionsCount: 1 })");

  struct Case {
    std::string typed;
    std::string system;
    // Numbers start at 1 and may be separated by commas or spaces, and a repeated one counts once:
    // "1,3 1" gives options 1 and 3, Pizza and Salad. Naming no number is a valid vote that takes
    // back the earlier one.
    std::vector<std::string> chosen = {};  // options in the vote that went out; empty: a removed vote
    bool sent = true;
  } cases[] = {
      {"?vote Lunch 1,3 1", "Voted in poll „Lunch“ for „Pizza“, „Salad“.", {"Pizza", "Salad"}},
      {"?vote POLL9 2", "Voted in poll „Lunch“ for „Soup“.", {"Soup"}},
      {"?vote Lunch", "Removed your vote in poll „Lunch“."},
      {"?vote Lunch 4", "Unable to vote: The poll has no option 4.", {}, false},
      {"?vote Lunch 0", "Unable to vote: The poll has no option 0.", {}, false},
      {"?vote Quick 1 2", "Unable to vote: The poll allows up to 1 answers.", {}, false},
  };
  for (const auto& c : cases) {
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    Set("echo-sent-messages", std::string("internal"));
    const size_t before = fake_.Sent().size();
    EXPECT_EQ(Send(c.typed), c.sent ? 1 : -1) << c.typed;
    EXPECT_EQ(SystemTexts(), std::vector<std::string>{c.system}) << c.typed;
    const auto sent = fake_.Sent();
    ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0)) << c.typed;
    if (!c.sent) continue;
    // The contact opens the vote with the poll's secret.
    const auto& update = sent.back().second.pollupdatemessage();
    EXPECT_EQ(update.pollcreationmessagekey().id(), "POLL9") << c.typed;
    // Opening succeeds only if the vote was sealed for the same poll id, poll author and voter, so
    // these are checked along with the secret.
    auto opened = sim::OpenWithSecret(secret, {"Poll Vote", "POLL9", kContact, testing::kLinkedUser, true},
                                      AsBytes(update.vote().encpayload()), AsBytes(update.vote().enciv()));
    ASSERT_TRUE(opened) << c.typed << ": " << opened.error().Message();
    WAWebProtobufsE2E::PollVoteMessage vote;
    ASSERT_TRUE(vote.ParseFromArray(opened->data(), static_cast<int>(opened->size())));
    // Stops the test on a wrong count, because the loop below reads the options by index.
    ASSERT_EQ(vote.selectedoptions_size(), static_cast<int>(c.chosen.size())) << c.typed;
    for (size_t i = 0; i < c.chosen.size(); ++i) {
      EXPECT_EQ(vote.selectedoptions(static_cast<int>(i)), Sha256(c.chosen[i])) << c.typed;
    }
  }
}

TEST_F(SendMessageTest, ReadReceiptsFollowTheAnswerWhenTheSettingSaysSo) {
  Set("echo-sent-messages", std::string("internal"));
  auto wait_for = [&](const char* chat, std::vector<std::string> ids) {
    // The handler's own code uses this map as well, so the test takes the same mutex for each
    // access.
    std::lock_guard lock(h_->deferredReceiptsMu);
    h_->deferredReceipts[J(chat)][J("4915550001:2@s.whatsapp.net")] = std::move(ids);
  };
  wait_for(kContact, {"R1", "R2"});
  wait_for(kGroup, {"G1"});

  Set("send-receipt", std::string("never"));
  // Under "never" an answer sends no receipts and also leaves the waiting ids in place, so a later
  // change of the setting can still send them.
  EXPECT_EQ(Send("not yet"), 1);
  {
    // The inner block gives the mutex back before the next send, which has to get at the same map.
    std::lock_guard lock(h_->deferredReceiptsMu);
    EXPECT_EQ(h_->deferredReceipts.count(J(kContact)), 1u);
  }
  EXPECT_TRUE(fake_.Receipts().empty());

  FakeHost::Get().Reset();  // the fallback is "on-answer"
  FakeHost::Get().AddAccount(FakeAccount(0));
  Set("echo-sent-messages", std::string("internal"));
  EXPECT_EQ(Send("now"), 1);
  EXPECT_EQ(fake_.WaitReceipts(1),
            std::vector<std::string>{"4915550001@s.whatsapp.net 4915550001:2@s.whatsapp.net [R1 R2]"});
  // Each waiting id goes once; the group's wait for an answer there.
  EXPECT_EQ(Send("again"), 1);
  EXPECT_EQ(fake_.Receipts().size(), 1u);
  std::lock_guard lock(h_->deferredReceiptsMu);
  // The chat's entry is gone altogether, not left behind with an empty list, while the group's is
  // untouched.
  EXPECT_EQ(h_->deferredReceipts.count(J(kContact)), 0u);
  EXPECT_EQ(h_->deferredReceipts.count(J(kGroup)), 1u);
}

TEST_F(SendMessageTest, TheSendsOwnTimeoutDecidesNotABoundOfTheQueue) {
  // A bound of the worker's would also cover the wait for the send lock behind an unanswered send, and race the
  // send's own timeout with a text of its own.
  for (const char* mode : {"on-success", "never", "immediately"}) {
    SCOPED_TRACE(mode);
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    Set("echo-sent-messages", std::string(mode));
    fake_.SetAnswer(Answer::kTimedOut);
    // The result is ignored because it differs between the modes; what counts is the text shown
    // afterwards.
    Send(std::string("late in ") + mode);
    Drain();
    // Exactly one line with the send's own text: a deadline of the worker's would put another text
    // here.
    EXPECT_EQ(SystemTexts(), std::vector<std::string>{"Error sending message: timed out waiting for message send response"});
  }
  // The list covers the sends of all three modes, none of which may get a context with a deadline.
  for (const auto& deadline : fake_.Deadlines()) EXPECT_FALSE(deadline.has_value());
}

TEST_F(SendMessageTest, ASentMessageIsCachedFromItsHandOffAndDroppedWhenItFails) {
  // A contact can answer the message before the server's acknowledgement reaches this side.
  fake_.Hold();
  Send("quick answer expected");
  ASSERT_TRUE(fake_.WaitEntered());
  // The id is drawn before the send and handed to it, which is what makes caching possible ahead
  // of the acknowledgement.
  ASSERT_EQ(fake_.Ids(), std::vector<std::string>{"SENT1"});
  auto entry = h_->cachedMessages.FindByID("SENT1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Message.conversation(), "quick answer expected");
  EXPECT_TRUE(entry->Source.IsFromMe);
  EXPECT_EQ(entry->Sender, J(testing::kLinkedUser));  // the own address until the answer names the device
  fake_.Release();
  Drain();
  // Looked up afresh, because the answer changes the entry under the same id: the sender becomes
  // the device and the time becomes the server's.
  entry = h_->cachedMessages.FindByID("SENT1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Sender, J(testing::kLinkedDevice));
  EXPECT_EQ(entry->Timestamp.Time, types::Timestamp(std::chrono::seconds(kSentAt)));

  // A failed send leaves nothing to answer to.
  for (Answer answer : {Answer::kFail, Answer::kTimedOut}) {
    fake_.SetAnswer(answer);
    Send("never arrives");
    Drain();
  }
  // A failed send uses up its id, so SENT2 is not given out again for the next message.
  EXPECT_EQ(fake_.Ids(), (std::vector<std::string>{"SENT1", "SENT2", "SENT3"}));
  EXPECT_FALSE(h_->cachedMessages.FindByID("SENT2"));
  EXPECT_FALSE(h_->cachedMessages.FindByID("SENT3"));
  // Only the acknowledged message is left; both failed ones were taken out again.
  EXPECT_EQ(h_->cachedMessages.Size(), 1u);
}

TEST_F(SendMessageTest, WithoutTheSendModuleASendFailsVisibly) {
  // Clears the hooks set in SetUp, so the handler has nothing to send with.
  h_->outgoing = Outgoing{};
  Set("echo-sent-messages", std::string("on-success"));
  // The result is the usual one for "on-success", so the failure shows only in the system line.
  EXPECT_EQ(Send("anyone?"), 0);
  Drain();
  EXPECT_EQ(SystemTexts(),
            std::vector<std::string>{"Error sending message: sending messages is not available in this build yet"});
}

}  // namespace
}  // namespace kestrel::session
