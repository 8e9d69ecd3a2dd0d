// Media from the simulated contacts reach the host: every kind by the path template, a document as a receive
// transfer, a large video while the main loop keeps running, and a transfer accepted after a new login. The media
// are sealed and served by the simulated media host over TLS.
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversation_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

std::string Head(const fs::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

class AttachmentsTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    purple_prefs_set_bool("/purple/logging/log_ims", FALSE);
    purple_prefs_set_bool("/purple/logging/log_chats", FALSE);
  }

  // Logged in with the contacts and a media host the plugin trusts.
  void StartWithMedia(std::map<std::string, Setting> settings = {}) {
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    const std::string ca = (fs::path(purple_user_dir()) / "media-ca.pem").string();
    ASSERT_TRUE(Sim("media-ca " + ca)) << sim_error_;
    setenv("KESTREL_TEST_CA_FILE", ca.c_str(), 1);
    settings.emplace("message-cache-size", 100);
    account_ = NewAccount(kUser, std::move(settings));
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  // The contacts can write once the client's prekeys are up; the console says so when one did.
  void Send(const std::string& line) {
    ASSERT_TRUE(PumpUntil([&] { return Phone(line).find(" sent ") != std::string::npos; })) << Phone(line);
  }

  // The receive transfer of this test's account, after waiting for it.
  PurpleXfer* Offered() {
    PurpleXfer* found = nullptr;
    PumpUntil([&] {
      for (PurpleXfer* x : host_->transfers) {
        if (purple_xfer_get_account(x) == account_ && purple_xfer_get_type(x) == PURPLE_XFER_RECEIVE) found = x;
      }
      return found != nullptr;
    });
    return found;
  }

  fs::path Dir() const { return fs::path(purple_user_dir()) / "dl"; }

  // The file a link line names.
  static fs::path FromLink(const std::string& line) {
    std::string path = line.substr(std::string("file://").size());
    char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    fs::path out = unescaped != nullptr ? unescaped : path;
    g_free(unescaped);
    return out;
  }
};

TEST_F(AttachmentsTest, EveryKindArrivesVerifiedAtItsTemplatePathWithItsLines) {
  StartWithMedia({{"attachment-path-template", std::string("$purple/dl/$remote/$messageid-$filename$extension")}});
  struct Case {
    const char* kind;
    const char* caption;     // sent with it
    std::string shown;       // the caption line, if the kind carries one
    std::string suffix;      // the saved file's name after the message id
    std::string magic;       // its first bytes
    bool inline_image;
  };
  const std::vector<Case> cases = {
      {"image", "a photo & more", "a photo &amp; more", "-.jpg", "\xff\xd8", true},
      {"png", "", "", "-.png", "\x89PNG", true},
      {"video", "clip", "clip", "-.mp4", std::string("\0\0\0\x18" "ftyp", 8), false},
      {"round", "", "", "-.mp4", std::string("\0\0\0\x18" "ftyp", 8), false},
      {"voice", "ignored", "", "-.oga", "OggS", false},
      {"audio", "ignored", "", "", "ID3", false},  // the system's MIME table names audio/mpeg's extension
      {"sticker", "ignored", "", "-.webp", "RIFF", false},
      {"document", "the report", "the report", "-report.final.pdf", "%PDF", false},
      {"titled", "", "", "-notes.txt", "Notes", false},
      {"unnamed", "", "", "-.pdf", "%PDF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const size_t before = host_->WritesTo(kAlice).size();
    Send(std::string("media alice ") + c.kind + " " + c.caption);
    ASSERT_TRUE(PumpUntil([&] {
      auto writes = host_->WritesTo(kAlice);
      for (size_t i = before; i < writes.size(); ++i) {
        if (writes[i].message.rfind("file://", 0) == 0) return true;
      }
      return false;
    }));
    ASSERT_TRUE(host_->Drain());
    std::vector<std::string> lines;
    auto writes = host_->WritesTo(kAlice);
    for (size_t i = before; i < writes.size(); ++i) {
      lines.push_back(writes[i].message.rfind("<img id=", 0) == 0 ? "<img>" : writes[i].message);
    }
    ASSERT_FALSE(lines.empty());
    const fs::path file = FromLink(lines[0]);
    EXPECT_EQ(file.parent_path(), Dir() / kAlice);
    EXPECT_TRUE(file.filename().string().ends_with(c.suffix)) << file;
    EXPECT_EQ(Head(file, c.magic.size()), c.magic);
    std::vector<std::string> want = {lines[0]};
    // Stickers are images too when the host reads WebP.
    if (c.inline_image || (lines.size() > 1 && lines[1] == "<img>")) want.push_back("<img>");
    if (!c.shown.empty()) want.push_back(c.shown);
    EXPECT_EQ(lines, want);
  }
  // Nothing but the verified files: no temporary file stays beside them.
  for (const auto& entry : fs::directory_iterator(Dir() / kAlice)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::others_all, fs::perms::none);
  }
}

TEST_F(AttachmentsTest, AGroupDocumentIsOfferedFromTheGroupAndSavedWhereTheUserSays) {
  StartWithMedia();
  Send("group-media bob document for the group");
  PurpleXfer* xfer = Offered();
  ASSERT_NE(xfer, nullptr);
  EXPECT_STREQ(purple_xfer_get_remote_user(xfer), kFriends);
  EXPECT_STREQ(purple_xfer_get_filename(xfer), "report.final.pdf");
  const fs::path local = fs::path(purple_user_dir()) / "saved-report.pdf";
  purple_xfer_ref(xfer);
  purple_xfer_request_accepted(xfer, local.c_str());
  ASSERT_TRUE(PumpUntil([&] { return purple_xfer_is_completed(xfer) || purple_xfer_is_canceled(xfer); }));
  EXPECT_TRUE(purple_xfer_is_completed(xfer));
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), fs::file_size(local));
  purple_xfer_unref(xfer);
  EXPECT_EQ(Head(local, 4), "%PDF");
  EXPECT_TRUE(WaitForLine(kFriends, "for the group"));
}

TEST_F(AttachmentsTest, ATransferAcceptedAfterANewLoginFailsWithAnUnknownHandle) {
  StartWithMedia();
  Send("media alice document");
  PurpleXfer* xfer = Offered();
  ASSERT_NE(xfer, nullptr);
  purple_xfer_ref(xfer);
  Disconnect(account_);
  ConnectLinked(account_);
  const fs::path local = fs::path(purple_user_dir()) / "late.pdf";
  purple_xfer_request_accepted(xfer, local.c_str());
  ASSERT_TRUE(PumpUntil([&] { return purple_xfer_is_canceled(xfer); }));
  purple_xfer_unref(xfer);
  EXPECT_FALSE(fs::exists(local));
  bool said = false;
  for (const auto& n : host_->notifications) {
    said |= (n.primary + n.secondary).find("Failed to download attachment due to unknown download handle") !=
            std::string::npos;
  }
  for (const auto& w : host_->WritesTo(kAlice)) {
    said |= w.message.find("Failed to download attachment due to unknown download handle") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

// The download runs on the media lane: a main-loop timer keeps firing while 64 MiB arrive, and the lines follow.
TEST_F(AttachmentsTest, ALargeVideoNeverHoldsTheMainLoop) {
  StartWithMedia({{"attachment-path-template", std::string("$purple/dl/$hash$extension")}});
  struct Ticks {
    int n = 0;
  } ticks;
  const guint timer = g_timeout_add(
      5, [](gpointer data) -> gboolean { return ++static_cast<Ticks*>(data)->n, G_SOURCE_CONTINUE; }, &ticks);
  Send("media alice video:64M big one");
  // The download has started once the temporary file is there; the timer must fire before the link line comes.
  std::optional<int> ticks_at_start;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (!ticks_at_start && fs::exists(Dir())) {
          for (const auto& entry : fs::directory_iterator(Dir())) {
            if (entry.path().filename().string().starts_with(".")) ticks_at_start = ticks.n;
          }
        }
        return !Lines(kAlice, "big one").empty();
      },
      std::chrono::minutes(3)));
  g_source_remove(timer);
  ASSERT_TRUE(ticks_at_start.has_value());
  auto writes = host_->WritesTo(kAlice);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2].message.rfind("file://", 0), 0u);
  const fs::path file = FromLink(writes[writes.size() - 2].message);
  EXPECT_EQ(fs::file_size(file), size_t{64} << 20);
  EXPECT_GT(ticks.n, *ticks_at_start);
}

}  // namespace
}  // namespace kestrel::testing
