// Records handed over from several threads at once, with readers running alongside the dispatch.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 1000;

bool IsDropped(int i) { return i % 50 == 49; }  // for an account without connection
bool IsLog(int i) { return !IsDropped(i) && i % 10 == 9; }

class HostMessageBridgeConcurrencyTest : public HostLayerTest {};

TEST_F(HostMessageBridgeConcurrencyTest, EveryRecordIsDispatchedOnTheMainLoopInOrder) {
  PurpleAccount* accounts[2] = {Login({{"qrcode-size", 128}}, "491700000001@s.whatsapp.net"),
                                Login({}, "491700000002@s.whatsapp.net")};
  PurpleAccount* offline = host_->CreateAccount("491700000003@s.whatsapp.net");
  const std::thread::id main_thread = std::this_thread::get_id();

  std::atomic<bool> stop_readers{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    const HostServices& host = Recorder().Services();
    while (!stop_readers.load()) {
      EXPECT_EQ(host.get_int(accounts[0], "qrcode-size", 256), 128);
      EXPECT_EQ(host.account_exists(accounts[1]), 1);
      EXPECT_EQ(Recorder().GetString(accounts[1], "send-receipt", "on-answer"),
                std::optional<std::string>("on-answer"));
      reads.fetch_add(1);
    }
  });

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      std::string peer = "49170555000" + std::to_string(t) + "@s.whatsapp.net";
      for (int i = 0; i < kRecordsPerThread; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (IsDropped(i)) {
          Send(Record(offline, LARK_MESSAGE_ATTACHMENT)
                   .Remote(peer.c_str())
                   .Blob({1, 2, 3})
                   .DownloadHandle(static_cast<uint64_t>(t * kRecordsPerThread + i + 1)));
        } else if (IsLog(i)) {
          Send(Record(nullptr, LARK_MESSAGE_LOG).Subtype(1).Text(text.c_str()));
        } else {
          Send(Record(accounts[t % 2], LARK_MESSAGE_TEXT).Remote(peer.c_str()).Text(text.c_str()));
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();

  int expected_writes = 0;
  int expected_drops = 0;
  for (int i = 0; i < kRecordsPerThread; ++i) {
    if (IsDropped(i)) {
      ++expected_drops;
    } else if (!IsLog(i)) {
      ++expected_writes;
    }
  }
  ASSERT_TRUE(host_->PumpUntil(
      [&] {
        // The reader must have run at least once beside the dispatch, however
        // late the scheduler starts it.
        return host_->writes.size() == static_cast<size_t>(kThreads * expected_writes) &&
               Recorder().Calls("delete_handle").size() == static_cast<size_t>(kThreads * expected_drops) &&
               reads.load() > 0;
      },
      std::chrono::seconds(60)));
  stop_readers.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(std::this_thread::get_id(), main_thread);

  for (int t = 0; t < kThreads; ++t) {
    std::string peer = "49170555000" + std::to_string(t) + "@s.whatsapp.net";
    std::vector<ConversationWrite> writes = host_->WritesTo(peer);
    ASSERT_EQ(writes.size(), static_cast<size_t>(expected_writes)) << peer;
    int next = 0;
    for (const ConversationWrite& write : writes) {
      EXPECT_EQ(write.account, accounts[t % 2]);
      while (IsDropped(next) || IsLog(next)) ++next;
      EXPECT_EQ(write.message, std::to_string(t) + ":" + std::to_string(next));
      ++next;
    }
  }
  int logs = 0;
  for (const DebugLine& line : host_->DebugLines()) {
    if (line.category == "kestrel" && line.level == PURPLE_DEBUG_MISC) ++logs;
  }
  EXPECT_EQ(logs, kThreads * (kRecordsPerThread - expected_writes - expected_drops));
}

}  // namespace
}  // namespace kestrel::testing
