// Received attachments in BitlBee, which shows no images and streams a receive transfer's file to the IRC client
// from the first progress it sees: an image is never written as markup, and a transfer reports no progress before
// the verified file is in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "conversation_test_support.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

class BitlBeeAttachmentTest : public ConversationTest {};

TEST_F(BitlBeeAttachmentTest, AnInlineModePhotoIsOfferedAsATransferWhoseProgressWaitsForTheWholeFile) {
  PurpleAccount* account = LoginWithPassword({{"handle-images", std::string("inline")}});
  Record r(account, LARK_MESSAGE_ATTACHMENT);
  r.Remote(kPeer).Sender(kPeer).Id("P1").Text("look").Subtype(1).DownloadHandle(7);
  r.File("", ".jpg", "image/jpeg", "abcd", 1000);
  Dispatch(r);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->transfers.empty(); }));
  PurpleXfer* xfer = host_->transfers.back();
  const fs::path local = fs::path(purple_user_dir()) / "bitlbee-xfer";
  purple_xfer_request_accepted(xfer, local.c_str());
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Downloads().empty(); }));
  DownloadRequest d = Recorder().Downloads()[0];
  d.Progress(500);
  ASSERT_TRUE(host_->Drain());
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), 0u);
  {
    std::ofstream out(local, std::ios::binary);
    out << std::string(1000, 'x');
  }
  std::thread lane([&] { d.Done(nullptr); });
  lane.join();
  purple_xfer_ref(xfer);
  ASSERT_TRUE(host_->Drain());
  EXPECT_TRUE(purple_xfer_is_completed(xfer));
  EXPECT_EQ(purple_xfer_get_bytes_sent(xfer), 1000u);
  purple_xfer_unref(xfer);
  for (const auto& w : host_->WritesTo(kPeer)) EXPECT_EQ(w.message.find("<img"), std::string::npos) << w.message;
  fs::remove(local);
}

}  // namespace
}  // namespace kestrel::testing
