// Pairing and rotation change the device's ID, LID and ADV secret while other
// tasks read them, save the record and print it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "fake_host.h"
#include "protocol/core/pairing/pairing.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel::pairing {
namespace {

types::JID J(std::string_view s) { return *types::ParseJID(s); }

TEST(DeviceFieldsConcurrency, PairingAgainstReaders) {
  FakeHost host;
  Pairing pairing(host);
  sim::SimPhone phone;
  sim::ScannedCompanion companion;
  std::copy(host.device->IdentityKey.Pub.begin(), host.device->IdentityKey.Pub.end(), companion.identity_pub.begin());
  companion.adv_secret = host.device->GetAdvSecretKey();
  sim::PairSuccessOptions o;
  o.device_jid = J("5550001:7@s.whatsapp.net");
  o.lid = J("123456:7@lid");
  auto request = phone.PairSuccess(companion, o, "req-1");
  ASSERT_TRUE(request);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      ++reads;
      auto id = host.device->GetID();
      auto lid = host.device->GetLID();
      if (id && *id != o.device_jid) ++torn;
      if (!lid.IsZero() && lid != o.lid) ++torn;
      if (host.device->GetAdvSecretKey().size() != 32) ++torn;
      std::string printed = Sprintf("%+v", *host.device);
      if (printed.find("[redacted]") == std::string::npos) ++torn;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  pairing.handlePairSuccess(Context(), *request);
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  ASSERT_EQ(host.Events<events::PairSuccess>().size(), 1u);
  EXPECT_EQ(host.device->GetID(), o.device_jid);
  EXPECT_EQ(host.device->GetLID(), o.lid);
}

TEST(DeviceFieldsConcurrency, RotationAndPushNameAgainstSavesAndReaders) {
  FakeHost host;
  Pairing pairing(host);
  host.device->SetID(J("5550001:7@s.whatsapp.net"));
  host.device->Account.set_details("details");
  host.device->Account.set_accountsignature(std::string(64, 'a'));
  host.device->Account.set_accountsignaturekey(std::string(32, 'k'));
  host.device->Account.set_devicesignature(std::string(64, 'd'));
  auto first = host.device->Save(Context());
  ASSERT_TRUE(first) << first.error().Message();

  std::atomic<bool> done{false};
  // What a check saw, so a failure says which one broke and how.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  auto problem = [&](std::string what) {
    std::lock_guard<std::mutex> g(seen_mu);
    if (seen.size() < 20) seen.push_back(std::move(what));
  };
  std::thread saver([&] {
    while (!done.load()) {
      if (auto st = host.device->Save(Context()); !st) problem("save failed: " + st.error().Message());
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      if (auto secret = host.device->GetAdvSecretKey(); secret.size() != 32) {
        problem("ADV secret of " + std::to_string(secret.size()) + " bytes");
      }
      // One read: the name may change between two.
      if (const std::string name = host.device->GetPushName(); !name.empty() && name.rfind("name ", 0) != 0) {
        problem("push name " + name);
      }
      if (pairing.makeQRData(AsBytes("2@ref")).empty()) problem("empty QR data");
    }
  });
  for (int i = 0; i < 200; ++i) {
    pairing.rotateADVSecret();
    host.device->SetPushName("name " + std::to_string(i));
    host.device->SetLID(types::NewJID(std::to_string(100000 + i), types::kHiddenUserServer));
  }
  done = true;
  saver.join();
  reader.join();
  EXPECT_EQ(seen, std::vector<std::string>{});

  // The last save holds what is in memory now (a re-save keeps the row's
  // first ADV key: rotation lives in memory only).
  const Bytes first_secret = host.device->GetAdvSecretKey();
  ASSERT_TRUE(host.device->Save(Context()));
  auto stored = host.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->GetAdvSecretKey().size(), 32u);
  EXPECT_EQ(host.Events<events::RotateADVSecret>().size(), 200u);
  EXPECT_EQ(host.Events<events::RotateADVSecret>().back().NewSecret, Base64Encode(first_secret));
  EXPECT_EQ((*stored)->GetPushName(), "name 199");
  EXPECT_EQ((*stored)->GetLID(), types::NewJID("100199", types::kHiddenUserServer));
}

}  // namespace
}  // namespace kestrel::pairing
