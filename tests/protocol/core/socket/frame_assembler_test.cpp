#include "protocol/core/socket/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/logger.h"

namespace kestrel::socket {
namespace {

Bytes Framed(const Bytes& payload) {
  const Bytes length = {static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
                        static_cast<uint8_t>(payload.size())};
  return Concat({length, payload});
}

class FrameAssemblerTest : public ::testing::Test {
 protected:
  void Feed(Bytes message) {
    assembler_.Process(std::make_shared<const Bytes>(std::move(message)),
                       [this](Frame f) { frames_.emplace_back(f.data.begin(), f.data.end()); });
  }
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  FrameAssembler assembler_{log_};
  std::vector<Bytes> frames_;
};

TEST_F(FrameAssemblerTest, TwoFramesInOneMessageArriveInOrder) {
  Feed(Concat({Framed({1, 2, 3}), Framed({4})}));
  EXPECT_EQ(frames_, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  EXPECT_FALSE(assembler_.Pending());
}

TEST_F(FrameAssemblerTest, FrameOverThreeMessagesWithLengthSplitAfterFirstByte) {
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Bytes framed = Framed(payload);
  Feed(Bytes(framed.begin(), framed.begin() + 1));
  EXPECT_TRUE(log_->Contains("Received partial header (report if this happens often)"));
  Feed(Bytes(framed.begin() + 1, framed.begin() + 100));
  EXPECT_TRUE(frames_.empty());
  Feed(Bytes(framed.begin() + 100, framed.end()));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], payload);
}

TEST_F(FrameAssemblerTest, EverySplitPointGivesTheSameFrames) {
  Bytes stream = Concat({Framed({9, 8, 7, 6}), Framed({}), Framed({5, 5})});
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    frames_.clear();
    FrameAssembler fresh(NewNoopLogger());
    auto deliver = [this](Frame f) { frames_.emplace_back(f.data.begin(), f.data.end()); };
    fresh.Process(std::make_shared<const Bytes>(stream.begin(), stream.begin() + cut), deliver);
    fresh.Process(std::make_shared<const Bytes>(stream.begin() + cut, stream.end()), deliver);
    EXPECT_EQ(frames_, (std::vector<Bytes>{{9, 8, 7, 6}, {}, {5, 5}})) << "cut at " << cut;
  }
}

TEST_F(FrameAssemblerTest, WholeFrameIsAViewOfTheMessage) {
  auto message = std::make_shared<const Bytes>(Framed({1, 2, 3, 4}));
  std::vector<Frame> got;
  assembler_.Process(message, [&](Frame f) { got.push_back(f); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].storage, message);
  EXPECT_EQ(got[0].data.data(), message->data() + 3);
}

TEST_F(FrameAssemblerTest, LargestLengthIsBufferedUntilComplete) {
  Feed({0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(assembler_.Pending());
}

TEST_F(FrameAssemblerTest, BufferFollowsReceivedBytesNotDeclaredLength) {
  {
    FrameAssembler largest(NewNoopLogger());
    largest.Process(std::make_shared<const Bytes>(Bytes{0xFF, 0xFF, 0xFF}), [](Frame) {});
    EXPECT_TRUE(largest.Pending());
    EXPECT_LT(largest.BufferedCapacity(), size_t{4096});
  }

  Bytes payload(size_t{1} << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Bytes framed = Framed(payload);
  Feed(Bytes(framed.begin(), framed.begin() + 3));
  EXPECT_LT(assembler_.BufferedCapacity(), size_t{4096});
  size_t fed = 0;
  const size_t chunk = 4096;
  for (size_t at = 3; at < framed.size(); at += chunk) {
    size_t end = std::min(at + chunk, framed.size());
    Feed(Bytes(framed.begin() + static_cast<std::ptrdiff_t>(at), framed.begin() + static_cast<std::ptrdiff_t>(end)));
    fed += end - at;
    if (end < framed.size()) {
      EXPECT_LE(assembler_.BufferedCapacity(), 2 * fed) << "after " << fed << " bytes";
    }
  }
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], payload);
  EXPECT_FALSE(assembler_.Pending());
  EXPECT_EQ(assembler_.BufferedCapacity(), 0u);
}

}  // namespace
}  // namespace kestrel::socket
