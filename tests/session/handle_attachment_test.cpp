// The media half of received messages: the "attachment" record each kind of medium gives, the download handle table
// behind it, and the download entry point's answers that need no network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "linked_handler.h"
#include "session/download_handles.h"
#include "test_content.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;
using testing::J;
using testing::Record;

// Checks how the media in received messages reach the host and how they can be fetched later. An
// event built from protobuf text is dispatched to the handler, which pushes an attachment record
// carrying a download handle; Deliver returns the records that the event added. The handle tests
// work on the table behind those handles, which the whole process shares, so they compare against
// its current size and release what they add. The last test drives the lane on which media jobs
// run, up to the closing of the session.
constexpr char kContact[] = "4915550001@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";
constexpr int64_t kTime = 1709647629;

events::Message Event(const std::string& id, const std::string& content, bool group = false) {
  events::Message e;
  e.Info.ID = id;
  e.Info.Chat = J(group ? kGroup : kContact);
  // The sender names device 3, while records are expected to show the bare address without it.
  e.Info.Sender = J("4915550001:3@s.whatsapp.net");
  e.Info.IsGroup = group;
  e.Info.PushName = "Ann";
  e.Info.Timestamp = types::Timestamp(std::chrono::seconds(kTime));
  e.Message_ = std::make_shared<const WAWebProtobufsE2E::Message>(testing::ParseContent(content));
  return e;
}

class HandleAttachmentTest : public testing::LinkedHandlerTest {
 protected:
  // Returns the new records of one type. They are read as soon as dispatchEvent returns, so this
  // works only for records pushed during that call, not for later ones from another thread.
  std::vector<Record> Deliver(const events::Event& event, int msgtype = LARK_MESSAGE_ATTACHMENT) {
    const size_t before = FakeHost::Get().Records().size();
    h_->client->dispatchEvent(event);
    std::vector<Record> out;
    const auto all = FakeHost::Get().Records();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].msgtype == msgtype) out.push_back(all[i]);
    }
    return out;
  }
};

TEST_F(HandleAttachmentTest, EachMediumGivesOneRecord) {
  struct Case {
    // The kinds are 1 image, 2 video, 3 audio, 4 document and 5 sticker. A file name is split at
    // its last dot: "report.final.pdf" gives "report.final" and ".pdf". In "a.x/b" the dot stands
    // before the slash and starts no extension, so the slash becomes "_" and ".pdf" comes from the
    // MIME type. Without a file name the title is used in the same way.
    std::string name;
    std::string content;
    int kind;
    std::string filename, extension, mimetype, caption;
    uint64_t size = 0;
  };
  const std::string hash = R"(fileSHA256: "\x01\xab")";
  const std::vector<Case> cases = {
      {"image with caption", "imageMessage { mimetype: \"image/jpeg\" caption: \"a <b>\" fileLength: 7 " + hash + " }",
       1, "", ".jpg", "image/jpeg", "a &lt;b&gt;", 7},
      {"video", "videoMessage { mimetype: \"video/mp4\" caption: \"v\" " + hash + " }", 2, "", ".mp4", "video/mp4",
       "v"},
      {"round video", "ptvMessage { mimetype: \"video/mp4\" caption: \"r\" " + hash + " }", 2, "", ".mp4",
       "video/mp4", "r"},
      {"voice note has no caption", "audioMessage { mimetype: \"audio/ogg; codecs=opus\" " + hash + " }", 3, "",
       ".oga", "audio/ogg; codecs=opus", ""},
      {"sticker", "stickerMessage { mimetype: \"image/webp\" " + hash + " }", 5, "", ".webp", "image/webp", ""},
      {"document with a file name", "documentMessage { mimetype: \"application/pdf\" fileName: \"report.final.pdf\" "
                                    "title: \"T\" caption: \"c\" " + hash + " }",
       4, "report.final", ".pdf", "application/pdf", "c"},
      {"document named across a slash", "documentMessage { mimetype: \"application/pdf\" fileName: \"a.x/b\" " +
                                            hash + " }",
       4, "a.x_b", ".pdf", "application/pdf", ""},
      {"document with only a title", "documentMessage { mimetype: \"text/plain\" title: \"notes.txt\" " + hash + " }",
       4, "notes", ".txt", "text/plain", ""},
      {"document with neither", "documentMessage { mimetype: \"application/pdf\" " + hash + " }", 4, "", ".pdf",
       "application/pdf", ""},
      {"a later field wins", "imageMessage { mimetype: \"image/png\" } documentMessage { fileName: \"x.bin\" " + hash +
                                 " }",
       4, "x", ".bin", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Deliver(Event("A" + std::to_string(++n), c.content));
    ASSERT_EQ(got.size(), 1u);
    const Record& r = got[0];
    EXPECT_EQ(r.subtype, c.kind);
    EXPECT_EQ(r.remoteJid, kContact);
    EXPECT_EQ(r.senderJid, kContact);
    EXPECT_EQ(r.messageId, "A" + std::to_string(n));
    EXPECT_EQ(r.timestamp, kTime);
    // An unset optional does not equal an empty string, so the file name and the caption must be
    // set even when empty. Only the MIME type may be missing, as in the last case.
    EXPECT_EQ(r.filename, c.filename);
    EXPECT_EQ(r.extension, c.extension);
    EXPECT_EQ(r.mimetype.value_or(""), c.mimetype);
    EXPECT_EQ(r.hash_hex, "01ab");
    EXPECT_EQ(r.filesize, c.size);
    EXPECT_EQ(r.text, c.caption);
    EXPECT_NE(r.download_handle, 0u);
    EXPECT_TRUE(DownloadHandles::Get().Find(r.download_handle));
  }
}

TEST_F(HandleAttachmentTest, GroupsNameTheAuthorAndEditsAndTextsGiveNone) {
  auto group = Deliver(Event("G1", R"(imageMessage { mimetype: "image/png" })", true));
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].remoteJid, kGroup);
  EXPECT_EQ(group[0].senderJid, kContact);
  EXPECT_TRUE(group[0].isGroup);
  // A text gives no attachment record, and neither does an edit, even though the edited message
  // inside it holds an image.
  EXPECT_TRUE(Deliver(Event("T1", R"(conversation: "hi")")).empty());
  const std::string edit = R"(protocolMessage { type: MESSAGE_EDIT key { ID: "G1" }
                                editedMessage { imageMessage { mimetype: "image/png" caption: "new" } } })";
  EXPECT_TRUE(Deliver(Event("E1", edit)).empty());
}

TEST_F(HandleAttachmentTest, HandlesAreNeverReusedReleasedOnceAndGoWithTheirAccount) {
  auto& table = DownloadHandles::Get();
  auto a = table.Add(FakeAccount(0), {});
  auto b = table.Add(FakeAccount(1), {});
  ASSERT_TRUE(a && b);
  EXPECT_GT(*b, *a);
  EXPECT_TRUE(table.Release(*a));
  EXPECT_FALSE(table.Release(*a));
  EXPECT_FALSE(table.Release(0));
  auto c = table.Add(FakeAccount(0), {});
  ASSERT_TRUE(c);
  // The first handle is free again by now, yet the new one is still larger than both. A stale
  // handle kept by the host can thus never name another attachment.
  EXPECT_GT(*c, *b);
  // The download entry point knows only live handles of its own account.
  for (uint64_t handle : {*a, *b}) {
    // The first handle was released and the second belongs to account 1. Both get the same answer,
    // in a string that the caller has to free.
    char* text = lark_session_download_attachment(FakeAccount(0), "/nonexistent/x", handle, nullptr, nullptr, nullptr);
    EXPECT_STREQ(text, "Failed to download attachment due to unknown download handle");
    free(text);
  }
  EXPECT_EQ(lark_session_download_attachment(FakeAccount(0), nullptr, *c, nullptr, nullptr, nullptr), nullptr);
  // Deleting a handle twice is allowed; the second call finds nothing to do.
  lark_session_delete_handle(*b);
  lark_session_delete_handle(*b);
  EXPECT_FALSE(table.Find(*b));
  const size_t left = table.Size();
  const size_t released = table.ReleaseAccount(FakeAccount(0));
  // Other tests in the process may have left handles of this account, so the count has only a
  // lower bound. The size below must still shrink by exactly that count.
  EXPECT_GE(released, 1u);
  EXPECT_EQ(table.Size(), left - released);
  EXPECT_FALSE(table.Find(*c));
}

// Past the table's bound the caption still shows, and a line says the attachment could not be kept.
TEST_F(HandleAttachmentTest, AFullTableShowsTheCaptionAndSaysSo) {
  auto& table = DownloadHandles::Get();
  std::vector<uint64_t> filler;
  while (table.Size() < kMaxDownloadHandles) filler.push_back(*table.Add(FakeAccount(1), {}));
  const size_t before = FakeHost::Get().Records().size();
  h_->client->dispatchEvent(Event("F1", R"(imageMessage { mimetype: "image/png" caption: "seen" })"));
  // The table has to be emptied before anything is checked; otherwise a failure here would leave
  // it full for the tests that follow.
  for (uint64_t handle : filler) table.Release(handle);
  std::vector<std::pair<int, std::string>> got;
  const auto all = FakeHost::Get().Records();
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i].msgtype == LARK_MESSAGE_TEXT || all[i].msgtype == LARK_MESSAGE_SYSTEM ||
        all[i].msgtype == LARK_MESSAGE_ATTACHMENT) {
      got.emplace_back(all[i].msgtype, all[i].text.value_or(""));
    }
  }
  // The caption comes first and the notice after it. Attachment records are collected too, so that
  // one pushed by mistake would break the comparison.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {LARK_MESSAGE_TEXT, "seen"},
                     {LARK_MESSAGE_SYSTEM, "An attachment could not be kept for download: too many are waiting."}}));
}

// The lane runs one job at a time in order; a cancel by key ends the running one; at close the job still queued runs
// once, with its context ended, so that every download reports.
TEST_F(HandleAttachmentTest, TheMediaLaneRunsInOrderCancelsByKeyAndRunsWhatIsQueuedAtClose) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  bool waiting = false;
  // Makes a job that stays in the lane until its context ends, since the condition it waits for is
  // never true. The name is captured by value because the parameter is gone when the job runs; the
  // rest is captured by reference and must outlive all jobs.
  auto blocking = [&](std::string name) {
    return [&, name](Handler&, const Context& ctx) {
      std::unique_lock lock(mu);
      waiting = true;
      cv.notify_all();
      (void)ctx.Wait(lock, cv, [] { return false; });
      ran.push_back(name + (ctx.Done() ? " ended" : ""));
      // Without this reset, the wait for "three" further down would succeed at once on the value
      // that "one" left behind.
      waiting = false;
    };
  };
  auto quick = [&](std::string name) {
    return [&, name](Handler&, const Context& ctx) {
      std::lock_guard lock(mu);
      ran.push_back(name + (ctx.Done() ? " ended" : ""));
      cv.notify_all();
    };
  };
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  };
  MediaLane& lane = h_->mediaLane;
  ASSERT_TRUE(lane.Submit(*h_, 1, "one", blocking("one")));
  ASSERT_TRUE(lane.Submit(*h_, 2, "two", quick("two")));
  // The first job cannot finish before it is cancelled, so "two" is surely still queued here and
  // its key is taken.
  EXPECT_FALSE(lane.Submit(*h_, 2, "two again", quick("two again")));
  // Makes sure that the cancel below meets a running job and not a queued one.
  ASSERT_TRUE(wait_for([&] { return waiting; }));
  lane.Cancel(1);
  ASSERT_TRUE(wait_for([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"one ended", "two"}));

  ASSERT_TRUE(lane.Submit(*h_, 3, "three", blocking("three")));
  ASSERT_TRUE(wait_for([&] { return waiting; }));
  ASSERT_TRUE(lane.Submit(*h_, 4, "four", quick("four")));
  // lane refers into the handler, so it must not be used from here on.
  h_.reset();
  lark_session_close(FakeAccount(0), dir_.path().c_str(), testing::kLinkedUser);
  // The results are read without waiting, so the close has to return only after both the running
  // and the queued job have finished.
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"one ended", "two", "three ended", "four ended"}));
}

}  // namespace
}  // namespace kestrel::session
