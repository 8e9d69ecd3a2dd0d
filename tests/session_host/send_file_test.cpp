// Files sent through the host's transfers reach the contacts as the fitting message: the contact downloads the blob
// from the simulated media host, opens it and checks the message field by field.
#include <filesystem>
#include <fstream>
#include <string>

#include "conversation_fixture.h"
#include "media_fixtures.h"

namespace kestrel::testing {
namespace {

class SendFileHostTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    if (HasFatalFailure()) return;
    EnableSync();  // the plugin trusts the simulated media host
    Start();
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = (std::filesystem::path(purple_user_dir()) / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  PurplePluginProtocolInfo* Prpl() { return PURPLE_PLUGIN_PROTOCOL_INFO(host_->plugin()); }
  PurpleConnection* Gc() { return purple_account_get_connection(account_); }

  // What the contact made of the last thing it got, once it is what we expect.
  bool Opened(const std::string& who, const std::string& want) { return WaitForPhone("received-media " + who, "received-media " + want); }
};

TEST_F(SendFileHostTest, EachFileArrivesAsItsKind) {
  struct Case {
    std::string file;
    Bytes bytes;
    std::string opened;
  } cases[] = {
      {"photo.png", Picture("png", 40, 30), "image 0 bytes image/png 40x30"},
      {"voice.ogg", OggOpus(1, 2.5), "audio 0 bytes audio/ogg; codecs=opus 2s"},
      {"report.pdf", ToBytes("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"), "document report 0 bytes application/pdf"},
  };
  for (auto& c : cases) {
    // The byte count is known only now.
    c.opened.replace(c.opened.find(" 0 bytes"), 8, " " + std::to_string(c.bytes.size()) + " bytes");
    Prpl()->send_file(Gc(), kAlice, Write(c.file, c.bytes).c_str());
    EXPECT_TRUE(Opened("alice", c.opened)) << c.file << ": " << Phone("received-media alice");
  }
  EXPECT_EQ(Phone("fields alice"), "fields 7 7.1 7.2 7.3 7.4 7.5 7.7 7.8 7.9 7.10");
}

TEST_F(SendFileHostTest, AFileChosenInTheHostsDialogIsSentAndItsTransferCompletes) {
  const Bytes pdf = ToBytes("%PDF-1.4\nchosen\n");
  const std::string path = Write("chosen.pdf", pdf);
  Prpl()->send_file(Gc(), kAlice, nullptr);  // "Send File..." without a file: the host asks
  ASSERT_TRUE(PumpUntil([&] { return host_->OpenFileRequests() == 1; }));
  ASSERT_EQ(host_->transfers.size(), 1u);
  PurpleXfer* xfer = host_->transfers.front();
  purple_xfer_ref(xfer);
  ASSERT_TRUE(host_->ChooseFile(path));
  EXPECT_TRUE(Opened("alice", "document chosen " + std::to_string(pdf.size()) + " bytes application/pdf"))
      << Phone("received-media alice");
  EXPECT_TRUE(PumpUntil([&] { return purple_xfer_is_completed(xfer); }));
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), pdf.size());
  EXPECT_FALSE(purple_xfer_is_canceled(xfer));
  purple_xfer_unref(xfer);
}

}  // namespace
}  // namespace kestrel::testing
