// Files sent from the session: each kind of file becomes the fitting message, uploaded encrypted over TLS to the
// simulated media host, where the test opens the stored blob with the service's own codec and checks every field
// the message carries, by number.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "file_send_fixture.h"
#include "media_fixtures.h"
#include "session/describe_cached_message.h"
#include "session/lark_session.h"
#include "session/send_file.h"

namespace kestrel::session {
namespace {

using WAWebProtobufsE2E::Message;
using namespace std::string_literals;
namespace fx = kestrel::testing;

using testing::FieldNumbers;
using testing::kAlice;
using testing::MediaOf;
using testing::Num;
using testing::Str;
using SendFileTest = testing::FileSendTest;

// What one send should produce. fields holds the protobuf field numbers that must be set on the
// media record, no more and no fewer; numbers holds expected values by field name.
struct Want {
  std::string kind;  // empty: refused with `error`
  std::string mimetype;
  std::set<int> fields;
  std::map<std::string, uint64_t> numbers = {};
  std::string title = {};  // documents: title and fileName
  std::string error = {};
};

// The fields of each kind: URL, mimetype, both hashes, length, key and direct path, plus the kind's own.
const std::set<int> kImage = {1, 2, 4, 5, 6, 7, 8, 9, 11, 16};
const std::set<int> kSticker = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13};
const std::set<int> kAudio = {1, 2, 3, 4, 5, 6, 7, 8, 9, 19};
const std::set<int> kVideo = {1, 2, 3, 4, 5, 6, 9, 10, 11, 13};
const std::set<int> kDocument = {1, 2, 3, 4, 5, 7, 8, 9, 10};

// Sends every case twice, with documents allowed and then not allowed, and checks the message and
// the stored blob after each accepted send. Opus of 2.5 seconds is expected as 2 whole seconds,
// and notes.v2.txt is titled notes.v2, as just the last extension goes.
TEST_F(SendFileTest, EachKindOfFileBecomesItsMessageAndTheBlobOpens) {
  // One changed header byte keeps the size from being read: the file still becomes a sticker, but
  // with 512 by 512 instead of 64 by 64.
  const Bytes bad_webp = [] {
    auto b = fx::WebpLossy(64, 64);
    b[23] = 0;
    return b;
  }();
  // A third track or fragmentation makes an MP4 a document rather than a video. The table expects
  // this with documents turned off as well, unlike for the PDF and the text file, which are then
  // refused.
  fx::Mp4Shape three;
  three.tracks = 3;
  fx::Mp4Shape fragmented;
  fragmented.fragmented = true;
  fx::Mp4Shape movie;
  movie.seconds = 7;
  movie.width = 640;
  movie.height = 360;
  movie.media_bytes = 150000;
  const Bytes pdf = ToBytes("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"s);
  const Bytes text = ToBytes("Shopping list\n- milk\n"s);
  const std::string suppressed = "sending file as document message has been suppressed";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string file_name;
    Want with_documents;
    // Left empty when the outcome is the same without documents. The loop tells by the error, so a
    // different outcome given here without an error text would be ignored.
    Want without_documents;
  } cases[] = {
      {"png",
       fx::Picture("png", 40, 30),
       "a.png",
       {"imageMessage", "image/png", kImage, {{"width", 40}, {"height", 30}}},
       {}},
      {"jpeg",
       fx::Picture("jpeg", 300, 150),
       "b.jpg",
       {"imageMessage", "image/jpeg", kImage, {{"width", 300}, {"height", 150}}},
       {}},
      {"webp",
       fx::WebpLossy(300, 200),
       "s.webp",
       {"stickerMessage", "image/webp", kSticker, {{"width", 300}, {"height", 200}, {"isAnimated", 0}}},
       {}},
      {"webp with an unreadable header",
       bad_webp,
       "t.webp",
       {"stickerMessage", "image/webp", kSticker, {{"width", 512}, {"height", 512}}},
       {}},
      {"mono opus",
       fx::OggOpus(1, 2.5),
       "voice.ogg",
       {"audioMessage", "audio/ogg; codecs=opus", kAudio, {{"seconds", 2}, {"PTT", 1}}},
       {}},
      {"stereo opus",
       fx::OggOpus(2, 1.0),
       "music.opus",
       {"documentMessage", "application/ogg", kDocument, {}, "music"},
       {}},
      {"mp4",
       fx::Mp4(movie),
       "clip.mp4",
       {"videoMessage", "video/mp4", kVideo, {{"seconds", 7}, {"width", 640}, {"height", 360}}},
       {}},
      {"mp4 with three tracks",
       fx::Mp4(three),
       "three.mp4",
       {"documentMessage", "video/mp4", kDocument, {}, "three"},
       {}},
      {"fragmented mp4", fx::Mp4(fragmented), "frag.mp4", {"documentMessage", "video/mp4", kDocument, {}, "frag"}, {}},
      {"pdf",
       pdf,
       "report.pdf",
       {"documentMessage", "application/pdf", kDocument, {}, "report"},
       {"", "", {}, {}, "", suppressed}},
      {"text",
       text,
       "notes.v2.txt",
       {"documentMessage", "text/plain; charset=utf-8", kDocument, {}, "notes.v2"},
       {"", "", {}, {}, "", suppressed}},
  };
  const types::JID alice = *types::ParseJID(kAlice);
  for (const auto& c : cases) {
    for (bool documents : {true, false}) {
      // Images, stickers, voice notes and videos, and the checks' fallbacks, go out alike either way.
      const Want& want = !documents && !c.without_documents.error.empty() ? c.without_documents : c.with_documents;
      const std::string label = c.name + (documents ? "" : " (no documents)");
      const size_t before = SentCount();
      auto sent = send_file_bytes(*h_, Context(), alice, false, c.bytes, c.file_name, documents);
      if (!want.error.empty()) {
        ASSERT_FALSE(sent) << label;
        EXPECT_EQ(sent.error().Message(), want.error) << label;
        EXPECT_EQ(SentCount(), before) << label;
        continue;
      }
      ASSERT_TRUE(sent) << label << ": " << sent.error().Message();
      const Message content = LastSent();
      std::string kind;
      const auto* m = MediaOf(content, &kind);
      ASSERT_NE(m, nullptr) << label << ": " << content.ShortDebugString();
      EXPECT_EQ(kind, want.kind) << label;
      EXPECT_EQ(FieldNumbers(*m), want.fields) << label << ": " << m->ShortDebugString();
      EXPECT_EQ(FieldNumbers(content).size(), 1u) << label << ": only the media record";
      EXPECT_EQ(Str(*m, "mimetype"), want.mimetype) << label;
      // The length is that of the plain file, not of the encrypted blob.
      EXPECT_EQ(Num(*m, "fileLength"), c.bytes.size()) << label;
      for (const auto& [field, value] : want.numbers) EXPECT_EQ(Num(*m, field.c_str()), value) << label << " " << field;
      if (kind == "documentMessage") {
        EXPECT_EQ(Str(*m, "title"), want.title) << label;
        EXPECT_EQ(Str(*m, "fileName"), want.title) << label;
      }
      if (kind == "audioMessage") {
        EXPECT_EQ(Str(*m, "waveform").size(), 64u) << label;
      }
      ExpectBlob(*m, kind, c.bytes, label);
    }
  }
}

TEST_F(SendFileTest, ACachedDocumentIsDescribedByItsName) {
  const types::JID alice = *types::ParseJID(kAlice);
  auto sent = send_file_bytes(*h_, Context(), alice, false, ToBytes("%PDF-1.7\n"s), "Quarterly report.pdf", true);
  ASSERT_TRUE(sent) << sent.error().Message();
  // The cached copy differs from what was sent: it holds the name without its extension as plain
  // text, which is what lets describe_cached_message quote it.
  auto entry = h_->cachedMessages.FindByID(sent->ID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Message.conversation(), "Quarterly report");
  EXPECT_TRUE(entry->Source.IsFromMe);
  EXPECT_EQ(describe_cached_message(*h_, sent->ID), "message „Quarterly report“");
  // What went to the contact carries no text.
  EXPECT_FALSE(LastSent().has_conversation());
}

// On POSIX an open descriptor keeps the data reachable after the name is unlinked. send_file
// therefore has to read from fd and must not open the file by name again.
TEST_F(SendFileTest, AFileIsReadThroughItsDescriptorAfterItsNameIsGone) {
  const std::string path = (dir_.path() / "dcc-copy.png").string();
  const Bytes png = fx::Picture("png", 8, 8);
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    ::close(fd);
  }
  // Opened afresh and read-only, so that reading starts at offset 0 and not behind the bytes just
  // written.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());  // as BitlBee does at the first progress update
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  // An empty string means success. The descriptor remains the caller's: the test closes it after
  // the call.
  const std::string error = send_file(*h_, Context(), *types::ParseJID(kAlice), false, fd, "dcc-copy.png",
                                      [&](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); });
  ::close(fd);
  EXPECT_EQ(error, "");
  std::string kind;
  ASSERT_NE(MediaOf(LastSent(), &kind), nullptr);
  EXPECT_EQ(kind, "imageMessage");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST_F(SendFileTest, AFailedUploadNamesItsCause) {
  // Makes the media host answer uploads with 507. The upload comes before the message, so when it
  // fails no message goes out, and the status becomes part of the error.
  server_->AddRoute("/mms/", [](const sim::MediaRequest&) { return sim::RouteAnswer{507, "full", {}}; });
  auto sent = send_file_bytes(*h_, Context(), *types::ParseJID(kAlice), false, ToBytes("%PDF-1.7\n"s), "a.pdf", true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "failed to upload file: upload failed with status code 507");
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace kestrel::session

namespace kestrel::session {
namespace {

class InlineImageTest : public testing::FileSendTest {
 protected:
  // The lines of the chat once the send has ended: system lines and the echo.
  std::vector<testing::Record> ChatLines(size_t count) {
    std::vector<testing::Record> out;
    testing::FakeHost::Get().WaitUntil([&](const std::vector<testing::Record>& all) {
      // The predicate gets the whole record list and may run many times, so the result is rebuilt
      // on each run; otherwise lines would be counted twice.
      out.clear();
      for (const auto& r : all) {
        if (r.msgtype == LARK_MESSAGE_SYSTEM || r.msgtype == LARK_MESSAGE_TEXT) out.push_back(r);
      }
      return out.size() >= count;
    });
    // If the wait ran out, this holds fewer lines than asked for, which is why callers assert the
    // size first.
    return out;
  }
};

TEST_F(InlineImageTest, OneImageAloneGoesOutAsAnImageAndIsShownOnSuccess) {
  const Bytes png = fx::Picture("png", 16, 9);
  testing::FakeHost::Get().AddImage(5, png);
  for (const std::string echo : {"on-success", "internal"}) {
    testing::FakeHost::Get().SetSetting(testing::FakeAccount(0), "echo-sent-messages", echo);
    const size_t before = SentCount();
    // A count of 0 is met at once, so this just takes stock of the lines already there; the second
    // pass starts with those of the first.
    const size_t lines_before = ChatLines(0).size();
    // Even "internal" answers at once: the upload happens off the main loop, and the session shows the line.
    EXPECT_EQ(lark_session_send_message(testing::FakeAccount(0), kAlice, "<img id=\"5\">", 0), 0) << echo;
    // Waiting for the echo also orders the checks below: once it is there, the message has been
    // sent.
    const auto lines = ChatLines(lines_before + 1);
    ASSERT_EQ(lines.size(), lines_before + 1) << echo;
    const auto& echoed = lines.back();
    EXPECT_EQ(echoed.msgtype, LARK_MESSAGE_TEXT) << echo << ": " << echoed.text.value_or("");
    EXPECT_EQ(echoed.text, "<img id=\"5\">") << echo;
    EXPECT_TRUE(echoed.isOutgoing);
    EXPECT_EQ(echoed.messageId.value_or(""), "") << echo;
    EXPECT_EQ(echoed.timestamp, 1700000000) << echo;
    ASSERT_EQ(SentCount(), before + 1) << echo;
    std::string kind;
    const auto content = LastSent();
    const auto* m = MediaOf(content, &kind);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kind, "imageMessage");
    ExpectBlob(*m, kind, png, echo);
  }
}

// The entry point returns 0 even for input it refuses; the refusal reaches the user as a system
// line in the chat. Each case adds one line, which is why seen grows by one before each wait.
TEST_F(InlineImageTest, RefusalsAreShownAndNothingIsSent) {
  testing::FakeHost::Get().AddImage(1, fx::Picture("png", 2, 2));
  testing::FakeHost::Get().AddImage(2, fx::Picture("png", 2, 2));
  struct Case {
    std::string typed;
    std::string line;
  } cases[] = {
      {"<img id=\"1\"><img id=\"2\">", "May only sent one image per message."},
      {"look <img id=\"1\">", "May send an image or some text, but not both in the same message."},
      {"<img id=\"99\">", "sending file as document message has been suppressed"},  // not in the store
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(lark_session_send_message(testing::FakeAccount(0), kAlice, c.typed.c_str(), 0), 0) << c.typed;
    const auto lines = ChatLines(++seen);
    ASSERT_EQ(lines.size(), seen) << c.typed;
    EXPECT_EQ(lines.back().msgtype, LARK_MESSAGE_SYSTEM) << c.typed;
    EXPECT_EQ(lines.back().text, c.line) << c.typed;
  }
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace kestrel::session

namespace kestrel::session {
namespace {

// A transfer's file as the host names it, reported back through the entry point's callbacks.
class TransferEntryTest : public testing::FileSendTest {
 protected:
  // Shared by the test and the callbacks, which get it as their user pointer, so it has to outlive
  // the transfer. mu guards progress and done; done stays empty until OnDone has run.
  struct Report {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::optional<std::string> done;  // "" on success
    std::function<void()> on_first_progress;
  };
  static void OnProgress(void* user, uint64_t sent, uint64_t total) {
    auto* r = static_cast<Report*>(user);
    // The hook is copied under the lock and called after its release, so it can call back into the
    // session, as the cancel test does, without mu being held.
    std::function<void()> first;
    {
      std::lock_guard<std::mutex> g(r->mu);
      r->progress.emplace_back(sent, total);
      if (r->progress.size() == 1) first = r->on_first_progress;
    }
    if (first) first();
  }
  static void OnDone(void* user, char* error) {
    auto* r = static_cast<Report*>(user);
    std::lock_guard<std::mutex> g(r->mu);
    // The text is copied before the string is freed, as the callback owns error. A null pointer
    // stands for success, and g_free accepts it.
    r->done = error != nullptr ? error : "";
    g_free(error);
    r->cv.notify_all();
  }
  std::optional<std::string> WaitDone(Report& r) {
    std::unique_lock<std::mutex> lk(r.mu);
    // After 30 seconds without a report this gives up and returns an empty optional, which equals
    // no string, so a comparison with "" fails rather than passes.
    r.cv.wait_for(lk, std::chrono::seconds(30), [&] { return r.done.has_value(); });
    return r.done;
  }
  std::string File(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_.path() / name).string();
    // The stream is a temporary that closes at the end of the statement, so the file is fully
    // written before its path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

TEST_F(TransferEntryTest, AGroupFileIsSentAndCachedAsAGroupMessage) {
  Report r;
  uint64_t key = 0;
  const std::string path = File("plan.pdf", ToBytes("%PDF-1.4\n"s));
  // A null return means the transfer was accepted; its outcome comes later through OnDone. The 1
  // marks the address as a group, which the cached entry must show.
  char* error = lark_session_start_send_file(testing::FakeAccount(0), "120363000000000001@g.us", path.c_str(), 1,
                                             &OnProgress, &OnDone, &r, &key);
  ASSERT_EQ(error, nullptr) << error;
  // The checks below depend on the send having ended, so the wait comes first.
  ASSERT_EQ(WaitDone(r), "");
  EXPECT_NE(key, 0u);
  const auto entries = h_->cachedMessages.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().Source.IsGroup);
  EXPECT_EQ(entries.back().Message.conversation(), "plan");
  std::string kind;
  ASSERT_NE(MediaOf(LastSent(), &kind), nullptr);
  EXPECT_EQ(kind, "documentMessage");
}

// A path that cannot be opened or is no regular file is refused through the return value, which
// the caller frees with g_free. OnDone is not called for a refusal, so done stays empty to the
// end.
TEST_F(TransferEntryTest, RefusalsComeBackAtOnce) {
  Report r;
  uint64_t key = 0;
  struct Case {
    std::string who;
    std::string path;
    std::string error;
  } cases[] = {
      {kAlice, "/nonexistent/x.png", "Failed to open /nonexistent/x.png: No such file or directory"},
      {kAlice, dir_.path().string(), "Failed to open " + dir_.path().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    char* error = lark_session_start_send_file(testing::FakeAccount(0), c.who.c_str(), c.path.c_str(), 0, &OnProgress,
                                               &OnDone, &r, &key);
    ASSERT_NE(error, nullptr) << c.path;
    EXPECT_EQ(std::string(error), c.error);
    g_free(error);
  }
  // For this account the missing connection is reported, and not a problem with the path.
  char* error = lark_session_start_send_file(testing::FakeAccount(1), kAlice, "/x", 0, &OnProgress, &OnDone, &r, &key);
  EXPECT_STREQ(error, "Not connected.");
  g_free(error);
  EXPECT_FALSE(r.done.has_value());
}

TEST_F(TransferEntryTest, ACancelStopsTheUploadButNotASendWhoseUploadHasEnded) {
  const Bytes big(3 << 20, 'z');  // several progress steps
  {
    Report r;
    uint64_t key = 0;
    // key is captured by reference and read when the hook runs, so the hook sees the value the
    // entry point stored and not the 0 from its declaration.
    r.on_first_progress = [&] { lark_session_cancel_send_file(testing::FakeAccount(0), key); };
    // The key is known before the first progress: the lane starts the job after the entry point returns it.
    char* error = lark_session_start_send_file(testing::FakeAccount(0), kAlice, File("big.bin", big).c_str(), 0,
                                               &OnProgress, &OnDone, &r, &key);
    ASSERT_EQ(error, nullptr);
    const auto done = WaitDone(r);
    ASSERT_TRUE(done);
    EXPECT_NE(done->find("failed to upload file: "), std::string::npos) << *done;
    EXPECT_NE(done->find("context canceled"), std::string::npos) << *done;
    EXPECT_EQ(SentCount(), 0u);
  }
  {
    // Cancelled while the message is on its way: the send goes on.
    Report r;
    uint64_t key = 0;
    auto send = h_->outgoing.send;
    // Wraps the real send so that the cancel lands after the upload has ended and before the
    // message leaves. The context must not be done at that point, and the call is passed on
    // unchanged.
    h_->outgoing.send = [&](const Context& ctx, const types::JID& to, const Message& content, const std::string& id) {
      lark_session_cancel_send_file(testing::FakeAccount(0), key);
      EXPECT_FALSE(ctx.Done());
      return send(ctx, to, content, id);
    };
    char* error = lark_session_start_send_file(testing::FakeAccount(0), kAlice, File("small.bin", big).c_str(), 0,
                                               &OnProgress, &OnDone, &r, &key);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(WaitDone(r), "");
    EXPECT_EQ(SentCount(), 1u);
    // The wrapper holds references to key and send, which end with this block, so the original
    // hook goes back before they do. This comes after WaitDone, when the job no longer needs the
    // wrapper.
    h_->outgoing.send = send;
  }
}

}  // namespace
}  // namespace kestrel::session
