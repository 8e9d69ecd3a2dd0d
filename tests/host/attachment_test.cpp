// Received attachments in the host layer: inline images, the path template with alias links and link line, receive
// transfers with progress, and the download handle released exactly once on every path. The recorder plays the
// session: the test finishes each download as the media lane would, from a thread of its own.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conversation_test_support.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Well away from the turn of the year, so %Y gives 2024 in any time zone.
constexpr int64_t kMarch2 = 1709380800;  // 2 March 2024, noon UTC
// Turns up again in paths built from $hash, and as a transfer's name when the record has no file
// name.
constexpr char kHash[] = "5e8d0c2f1b3a4d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";

// The helpers follow one download in order: Photo dispatches the record, Download waits for the
// request the host makes, Finish plays the session's end of it, and Lines and Released read back
// what was written and how often the handle was deleted.
class AttachmentTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    // libpurple's HTML log leaks a little for every logged image line; no log is needed here.
    purple_prefs_set_bool("/purple/logging/log_ims", FALSE);
    purple_prefs_set_bool("/purple/logging/log_chats", FALSE);
    dir_ = fs::path(purple_user_dir()) / "dl";
    // Clears what an interrupted run may have left, since several tests assert that files or links
    // are absent or newly made.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ConversationTest::TearDown();
  }

  // A photo record, changed by edit before it is dispatched.
  void Photo(PurpleAccount* account, uint64_t handle, const char* remote = kPeer, const char* sender = kPeer,
             const char* caption = "look", const std::function<void(Record&)>& edit = {}) {
    Record r(account, LARK_MESSAGE_ATTACHMENT);
    r.Remote(remote).Sender(sender).Group(remote == kGroup ? 1 : 0).Timestamp(kMarch2).Id("PHOTO1").Text(caption);
    r.Subtype(1).File("", ".png", "image/png", kHash, 70).DownloadHandle(handle);
    // Runs after the defaults are set, so an edit can override any of them.
    if (edit) edit(r);
    Dispatch(r);
  }

  // The n-th download the host started, after waiting for it.
  DownloadRequest Download(size_t n) {
    // n counts from zero, hence more than n requests are needed. ASSERT cannot be used in a
    // function that returns a value, so after a failed wait the code goes on and returns an empty
    // request instead of indexing past the end.
    EXPECT_TRUE(host_->PumpUntil([&] { return Recorder().Downloads().size() > n; }));
    auto all = Recorder().Downloads();
    return n < all.size() ? all[n] : DownloadRequest{};
  }

  // Ends the download as the lane does: the verified file at its path first, then done, from another thread.
  void Finish(const DownloadRequest& d, const char* error = nullptr) {
    // A null error means success, and only then is a file written. Its folder is created first, as
    // saving the image would not create it.
    if (error == nullptr) {
      fs::create_directories(fs::path(d.path).parent_path());
      WritePng(d.path);
    }
    std::thread lane([&] { d.Done(error); });
    // Done has returned on the other thread before the host is drained, so whatever it queued is
    // there to be handled.
    lane.join();
    ASSERT_TRUE(host_->Drain());
  }

  static void WritePng(const std::string& path) {
    // A real image of 2 by 2 pixels. It has no alpha channel, so the last byte of the fill colour
    // has no effect.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }

  // Counts the delete_handle calls made for this one handle, each match adding 1. Zero means it is
  // still held, and more than one would be a double release.
  static size_t Released(uint64_t handle) {
    size_t n = 0;
    for (const auto& call : Recorder().Calls("delete_handle")) n += call.number == static_cast<int64_t>(handle);
    return n;
  }

  std::vector<std::string> Lines(const std::string& conversation) const {
    std::vector<std::string> out;
    for (const auto& w : host_->WritesTo(conversation)) {
      // Shortens a message that starts with an image tag to "<img>", so tests need not know the
      // image's id. Anything after the tag in the same message is dropped too.
      out.push_back(w.message.rfind("<img id=", 0) == 0 ? "<img>" : w.message);
    }
    return out;
  }

  // The buddy-list chat names the group; libpurple finds chats of connected accounts only.
  static void AddChat(PurpleAccount* account, const char* jid, const char* alias) {
    purple_connection_set_state(purple_account_get_connection(account), PURPLE_CONNECTED);
    // The table frees its keys and values with g_free, so both must be heap copies. The chat takes
    // the table over.
    GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(components, g_strdup("name"), g_strdup(jid));
    PurpleChat* chat = purple_chat_new(account, alias, components);
    purple_blist_add_chat(chat, nullptr, nullptr);
  }

  // Returns the newest offered transfer, or null if none appeared; callers assert on that before
  // using it.
  PurpleXfer* OnlyTransfer() {
    EXPECT_TRUE(host_->PumpUntil([&] { return !host_->transfers.empty(); }));
    return host_->transfers.empty() ? nullptr : host_->transfers.back();
  }

  fs::path dir_;
};

TEST_F(AttachmentTest, InlineModeShowsTheImageAndCaptionFromATemporaryFileThatGoesAfterwards) {
  PurpleAccount* account = Login({{"handle-images", std::string("inline")}});
  Photo(account, 11);
  DownloadRequest d = Download(0);
  EXPECT_EQ(d.handle, 11u);
  // Checks only the fixed start of the temporary name and the record's extension.
  EXPECT_THAT(fs::path(d.path).filename().string(), ::testing::MatchesRegex("whatsapp_image_.*\\.png"));
  EXPECT_EQ(Released(11), 0u);  // not while the download runs
  Finish(d);
  EXPECT_THAT(Lines(kPeer), ::testing::ElementsAre("<img>", "look"));
  auto writes = host_->WritesTo(kPeer);
  // The image line comes first and carries the images flag; the caption follows as a message of
  // its own.
  EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_IMAGES, 0);
  EXPECT_FALSE(fs::exists(d.path));
  EXPECT_EQ(Released(11), 1u);
}

// Every failure line, and what each failure leaves behind.
TEST_F(AttachmentTest, FailuresBecomeErrorLinesReleaseTheHandleOnceAndLeaveNothing) {
  struct Case {
    const char* name;
    std::map<std::string, Setting> settings;
    bool refuse;  // the session refuses to start it
  };
  const std::vector<Case> cases = {
      {"inline", {{"handle-images", std::string("inline")}}, false},
      {"template", {{"attachment-path-template", std::string("$purple/dl/$remote/$hash$extension")}}, false},
      {"template refused", {{"attachment-path-template", std::string("$purple/dl/$remote/$hash$extension")}}, true},
  };
  uint64_t handle = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder and host start empty for each case, so Download(0) and the count of written lines
    // refer to this case alone.
    Recorder().Clear();
    host_->Reset();
    PurpleAccount* account = Login(c.settings);
    ++handle;
    // The answer must be in place before the photo is dispatched, since that is what makes the
    // host ask for the download.
    if (c.refuse) {
      Recorder().SetAnswer("download_attachment", SessionAnswer::Text("Not connected."));
    }
    Photo(account, handle);
    std::string path;
    // After a refusal the test takes no request, so path stays empty and the check on the file is
    // skipped further down.
    if (!c.refuse) {
      DownloadRequest d = Download(0);
      path = d.path;
      Finish(d, "Failed to download attachment due to invalid media hmac");
    }
    auto writes = host_->WritesTo(kPeer);
    // One line in all: the caption "look" is not written when the download fails.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].message,
              c.refuse ? "Not connected." : "Failed to download attachment due to invalid media hmac");
    EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_ERROR, 0);
    EXPECT_EQ(Released(handle), 1u);
    if (!path.empty()) {
      EXPECT_FALSE(fs::exists(path));
    }
    // With the template, $remote names a folder below dir_; that folder must be absent as well,
    // not just the file.
    EXPECT_FALSE(fs::exists(dir_ / kPeer));
  }
}

TEST_F(AttachmentTest, AGroupPhotoGoesToTheTemplateWithAnAliasFolderLinkLineImageAndCaption) {
  PurpleAccount* account = Login({{"attachment-path-template", std::string("$purple/dl/$remote/%Y/$filename$extension")}});
  AddChat(account, kGroup, "Friends");
  Photo(account, 31, kGroup, kPeer, "party");
  DownloadRequest d = Download(0);
  // The record's time gives the folder 2024. Its file name is empty, so $filename adds nothing and
  // the file is called just ".png".
  const fs::path want = dir_ / kGroup / "2024" / ".png";
  EXPECT_EQ(d.path, want.string());
  Finish(d);
  // The order matters here: the link to the saved file, then the image, then the caption.
  EXPECT_THAT(Lines(kGroup), ::testing::ElementsAre("file://" + want.string(), "<img>", "party"));
  // The chat's name links to the address-named folder; the file inside it needs no link of its own.
  EXPECT_TRUE(fs::is_symlink(dir_ / "Friends"));
  // The link holds the full path of the address-named folder, not one relative to itself.
  EXPECT_EQ(fs::read_symlink(dir_ / "Friends"), dir_ / kGroup);
  EXPECT_TRUE(fs::exists(dir_ / "Friends" / "2024" / ".png"));
  EXPECT_TRUE(host_->HasDebugLine("Created symlink „" + (dir_ / "Friends").string() + "“ → „" +
                                  (dir_ / kGroup).string() + "“."));
  EXPECT_EQ(Released(31), 1u);
}

// What the template's variables become, one download path per record.
TEST_F(AttachmentTest, TemplateVariablesNameEachFile) {
  struct Case {
    const char* name;
    const char* path_template;
    const char* remote;
    const char* id;
    const char* hash;
    std::string want;  // under the host's user folder
  };
  const std::string base = purple_user_dir();
  // Two rows expect the same path, because $filename is empty for these photos and tells them
  // apart no better than a constant would; $hash and $messageid do. In a one-to-one chat $sender
  // is empty, leaving "[]".
  const std::vector<Case> cases = {
      {"sender empty one-to-one", "$purple/dl/[$sender]$extension", kPeer, "A1", kHash, "/dl/[].png"},
      {"author in groups", "$purple/dl/[$sender]$extension", kGroup, "A2", kHash, std::string("/dl/[") + kPeer + "].png"},
      {"photos by file name alone share one", "$purple/dl/$filename$extension", kPeer, "A3", kHash, "/dl/.png"},
      {"share one, second", "$purple/dl/$filename$extension", kPeer, "A4", "ff", "/dl/.png"},
      {"hash keeps them apart", "$purple/dl/$hash$extension", kPeer, "A5", "ff", "/dl/ff.png"},
      {"message id keeps them apart", "$purple/dl/$messageid$extension", kPeer, "A6", "ff", "/dl/A6.png"},
      {"a value holding a variable stays as it is", "$purple/dl/$title/x$extension", kGroup, "A7", kHash,
       "/dl/$home/x.png"},
  };
  PurpleAccount* account = Login();
  // The alias is spelled like a template variable. The last row inserts it through $title and
  // expects "$home" in the path, so inserted values must not be expanded again.
  AddChat(account, kGroup, "$home");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed on the account already logged in, so the template has to be read for each record and
    // not once at login.
    purple_account_set_string(account, "attachment-path-template", c.path_template);
    Photo(account, 40 + n, c.remote, kPeer, "look",
          [&](Record& r) { r.Id(c.id).File("", ".png", "image/png", c.hash, 70); });
    // The recorder is not cleared between rows, so n picks this row's request. It is raised only
    // after Photo has used it: the first row has handle 40 and download 0.
    DownloadRequest d = Download(n++);
    EXPECT_EQ(d.path, base + c.want);
    // Ending with an error writes no file, so the rows that share a path do not meet each other's
    // output.
    Finish(d, "Failed to download attachment due to test");
  }
}

TEST_F(AttachmentTest, AnImageInXferModeIsOfferedAsATransferAndNeverShownInline) {
  PurpleAccount* account = Login({{"handle-images", std::string("xfer")}});
  Photo(account, 51);
  PurpleXfer* xfer = OnlyTransfer();
  ASSERT_NE(xfer, nullptr);
  EXPECT_EQ(purple_xfer_get_type(xfer), PURPLE_XFER_RECEIVE);
  // The record carries no file name, so the transfer is offered under the hash plus the extension.
  EXPECT_STREQ(purple_xfer_get_filename(xfer), (std::string(kHash) + ".png").c_str());
  EXPECT_EQ(purple_xfer_get_size(xfer), 70u);
  const fs::path local = fs::path(purple_user_dir()) / "saved.png";
  ASSERT_TRUE(host_->SaveOfferedTransfer(local.string()));
  DownloadRequest d = Download(0);
  // The download goes straight to the place chosen for the transfer, without a temporary file in
  // between.
  EXPECT_EQ(d.path, local.string());
  d.Progress(30);
  ASSERT_TRUE(host_->Drain());
  // Progress shows at once here, 30 of the announced 70 bytes, although no finished file exists
  // yet.
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), 30u);
  Finish(d);
  EXPECT_EQ(purple_xfer_get_status(xfer), PURPLE_XFER_STATUS_DONE);
  // The final count is compared with the size of the file on disk, not with the 70 bytes the
  // record announced.
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), fs::file_size(local));
  for (const std::string& line : Lines(kPeer)) EXPECT_NE(line, "<img>");
  EXPECT_THAT(Lines(kPeer), ::testing::Contains("look"));
  EXPECT_EQ(Released(51), 1u);
  fs::remove(local);
}

// Who offers the file and under which name.
TEST_F(AttachmentTest, TransfersComeFromTheGroupOrTheAuthorUnderTheirNameOrHash) {
  struct Case {
    const char* name;
    bool group_is_origin;
    const char* filename;
    const char* want_who;
    std::string want_name;
  };
  // "report.final" already contains a dot and still gets ".pdf" appended, so the part after the
  // dot must not be taken for the extension.
  const std::vector<Case> cases = {
      {"group as origin", true, "report.final", kGroup, "report.final.pdf"},
      {"author as origin", false, "report.final", kPeer, "report.final.pdf"},
      {"no file name", true, "", kGroup, std::string(kHash) + ".pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Reset();
    Recorder().Clear();
    PurpleAccount* account = Login({{"group-is-file-origin", c.group_is_origin}});
    Record r(account, LARK_MESSAGE_ATTACHMENT);
    r.Remote(kGroup).Sender(kPeer).Group(1).Id("D1").Text("").Subtype(4).DownloadHandle(61);
    r.File(c.filename, ".pdf", "application/pdf", kHash, 1000);
    Dispatch(r);
    PurpleXfer* xfer = OnlyTransfer();
    ASSERT_NE(xfer, nullptr);
    EXPECT_STREQ(purple_xfer_get_remote_user(xfer), c.want_who);
    EXPECT_EQ(purple_xfer_get_filename(xfer), c.want_name);
    // Refusing the offer starts no download, so this path has to release the handle without any
    // Done call.
    purple_xfer_request_denied(xfer);
    ASSERT_TRUE(host_->Drain());
    EXPECT_EQ(Released(61), 1u);
  }
}

TEST_F(AttachmentTest, ATransferErrorFailsTheTransferAndRemovesItsFile) {
  PurpleAccount* account = Login();
  Photo(account, 71);
  PurpleXfer* xfer = OnlyTransfer();
  ASSERT_NE(xfer, nullptr);
  const fs::path local = fs::path(purple_user_dir()) / "failed.png";
  purple_xfer_request_accepted(xfer, local.c_str());
  DownloadRequest d = Download(0);
  EXPECT_TRUE(fs::exists(local));  // the host made it
  Finish(d, "Failed to download attachment due to hash of media plaintext doesn't match");
  EXPECT_TRUE(purple_xfer_is_canceled(xfer) || host_->transfers.empty());
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(Released(71), 1u);
  // The caption belongs to a received file, so it is not written when the transfer fails.
  EXPECT_THAT(Lines(kPeer), ::testing::Not(::testing::Contains("look")));
}

// A cancel while the download runs stops it; the handle goes only once it has stopped, and its end writes nothing.
TEST_F(AttachmentTest, ACancelWhileTheDownloadRunsStopsItAndReleasesTheHandleAfterwards) {
  PurpleAccount* account = Login();
  Photo(account, 81);
  PurpleXfer* xfer = OnlyTransfer();
  ASSERT_NE(xfer, nullptr);
  const fs::path local = fs::path(purple_user_dir()) / "cancelled.png";
  purple_xfer_request_accepted(xfer, local.c_str());
  DownloadRequest d = Download(0);
  // Lines written up to the cancel are left out of the final check, which looks only at what comes
  // later.
  const size_t lines_before = host_->WritesTo(kPeer).size();
  purple_xfer_cancel_local(xfer);
  // Checked without draining first, so the cancel must reach the session within the call itself.
  ASSERT_EQ(Recorder().Calls("cancel_download").size(), 1u);
  EXPECT_EQ(Recorder().Calls("cancel_download")[0].number, 81);
  EXPECT_EQ(Released(81), 0u);
  // The session still reports an end for the cancelled download, and only that lets the handle go.
  Finish(d, "Failed to download attachment due to context canceled");
  EXPECT_EQ(Released(81), 1u);
  EXPECT_FALSE(fs::exists(local));
  std::vector<std::string> after = Lines(kPeer);
  for (size_t i = lines_before; i < after.size(); ++i) EXPECT_EQ(after[i].find("look"), std::string::npos);
}

// The account closes: a download that ends afterwards writes nothing, an offered transfer keeps its handle until it
// ends, and each handle goes once.
TEST_F(AttachmentTest, AfterCloseADownloadWritesNothingAndEveryHandleGoesOnce) {
  PurpleAccount* account = Login({{"attachment-path-template", std::string("$purple/dl/$hash$extension")}});
  Photo(account, 91);
  DownloadRequest running = Download(0);
  // Without a template the second photo is offered as a transfer, so the account closes with one
  // download running and one offer open.
  purple_account_set_string(account, "attachment-path-template", "");
  Photo(account, 92);
  PurpleXfer* offered = OnlyTransfer();
  ASSERT_NE(offered, nullptr);
  purple_account_disconnect(account);
  ASSERT_TRUE(host_->Drain());
  // Counted after the close has been drained, so lines written by the disconnect itself are not
  // blamed on the download.
  const size_t lines = host_->WritesTo(kPeer).size();
  // Even a successful end, with its file in place, must add no line once the account is closed,
  // yet it still releases its handle.
  Finish(running);
  EXPECT_EQ(host_->WritesTo(kPeer).size(), lines);
  EXPECT_EQ(Released(91), 1u);
  EXPECT_EQ(Released(92), 0u);
  // Cancelling is what ends the offer, since closing the account left it and its handle alone.
  purple_xfer_cancel_local(offered);
  ASSERT_TRUE(host_->Drain());
  EXPECT_EQ(Released(92), 1u);
}

}  // namespace
}  // namespace kestrel::testing
