// The service's prekey checks, on uploads built here byte by byte.
#include "tests/service/phone/prekey_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "tests/service/phone/phone_console.h"

namespace kestrel::sim {
namespace {

using binary::Node;
using binary::Nodes;

// Big-endian with leading zeros, as the server expects: Be(4242, 4) is 00 00 10 92.
Bytes Be(uint32_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Each Uploader draws new key pairs, so two of them stand for two identities, while uploads from
// the same one share identity and signed prekey.
struct Uploader {
  CurveKeyPair identity = *NewCurveKeyPair();
  CurveKeyPair signed_key = *NewCurveKeyPair();

  // A valid upload of `count` one-time prekeys with ids first, first+1, ...
  Node Upload(uint32_t first, size_t count) const {
    Nodes keys;
    for (size_t i = 0; i < count; ++i) {
      // Random bytes will do for a one-time key, as the server checks only its length.
      Bytes pub = RandomBytes(32);
      keys.push_back(Node{"key", {}, Nodes{Node{"id", {}, Be(first + i, 3)}, Node{"value", {}, pub}}});
    }
    // Has to be the same 33 bytes that CheckUpload verifies, or no upload built here would be
    // accepted.
    Bytes message{0x05};
    message.insert(message.end(), signed_key.pub.begin(), signed_key.pub.end());
    auto sig = *CurveSign(identity.priv, message);
    // The signature must stay the third and last child: the test cases reach it by index 2 and
    // remove it with pop_back.
    Node skey{"skey",
              {},
              Nodes{Node{"id", {}, Be(1, 3)}, Node{"value", {}, Bytes(signed_key.pub.begin(), signed_key.pub.end())},
                    Node{"signature", {}, Bytes(sig.begin(), sig.end())}}};
    // The children follow the order the server insists on, and the cases below address them by
    // position: 3 is the list, 4 the signed prekey.
    return Node{"iq",
                {{"xmlns", std::string("encrypt")}, {"type", std::string("set")}},
                Nodes{Node{"registration", {}, Be(4242, 4)}, Node{"type", {}, Bytes{0x05}},
                      Node{"identity", {}, Bytes(identity.pub.begin(), identity.pub.end())},
                      Node{"list", {}, std::move(keys)}, std::move(skey)}};
  }
};

// std::get throws when the content is not a list of nodes, so a wrong index path in a test shows
// up at once.
Nodes& Children(Node& n) { return std::get<Nodes>(n.Content); }

const types::JID kDevice = *types::ParseJID("5550001:7@s.whatsapp.net");

TEST(PreKeyServer, AcceptsOrdinaryAndInitialBatches) {
  for (size_t n : {50u, 812u}) {
    // Both sizes need a new server: the second upload comes from another identity and starts again
    // at id 1, either of which would be refused for a known device.
    PreKeyServer server(0);
    Uploader up;
    ASSERT_TRUE(server.Upload(kDevice, up.Upload(1, n))) << n;
    EXPECT_EQ(server.Bundle(kDevice)->one_time.size(), n);
    EXPECT_EQ(server.Bundle(kDevice)->registration_id, 4242u);
  }
}

TEST(PreKeyServer, RejectsBadUploads) {
  // Each case damages one thing in a valid upload, so the message shows which check caught it.
  // Swapping list entries 3 and 4, which hold ids 4 and 5, gives 1, 2, 3, 5, 4, and the server
  // stops at 4 because 5 came before it.
  struct Case {
    const char* name;
    std::function<void(Node&)> spoil;
    const char* want;
  } cases[] = {
      {"short registration",
       [](Node& n) {
         Children(n)[0].Content = Bytes{1, 2, 3};
       },
       "registration is not 4 bytes"},
      {"key type 6", [](Node& n) { Children(n)[1].Content = Bytes{0x06}; }, "key type is not 0x05"},
      {"31-byte identity", [](Node& n) { Children(n)[2].Content = Bytes(31, 1); }, "identity is not 32 bytes"},
      {"batch of 49", [](Node& n) { Children(Children(n)[3]).pop_back(); }, "batch of 49 prekeys, want 50 or 812"},
      {"ids out of order", [](Node& n) { std::swap(Children(Children(n)[3])[3], Children(Children(n)[3])[4]); },
       "prekey id 4 does not rise above 5 (reused or out of order)"},
      {"4-byte id", [](Node& n) { Children(Children(Children(n)[3])[0])[0].Content = Be(1, 4); },
       "key: id is not 3 bytes"},
      {"bad signature", [](Node& n) { std::get<Bytes>(Children(Children(n)[4])[2].Content)[0] ^= 1; },
       "signed prekey signature does not verify"},
      {"no signature", [](Node& n) { Children(Children(n)[4]).pop_back(); }, "skey: no signature"},
      {"missing skey", [](Node& n) { Children(n).pop_back(); }, "upload has 4 children, want 5"},
  };
  Uploader up;
  for (const auto& c : cases) {
    // A new server for each case, so the upload counts as the device's first and Problems() holds
    // just this one rejection.
    PreKeyServer server(0);
    Node upload = up.Upload(1, 50);
    c.spoil(upload);
    auto st = server.Upload(kDevice, upload);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // A refused first upload must not leave a half-filled bundle behind.
    EXPECT_FALSE(server.Bundle(kDevice)) << c.name;
    EXPECT_EQ(server.Problems().size(), 1u) << c.name;
  }
}

TEST(PreKeyServer, IdsAreNeverReusedAcrossUploads) {
  PreKeyServer server(0);
  Uploader up;
  ASSERT_TRUE(server.Upload(kDevice, up.Upload(1, 50)));
  // Only the first id, 50, overlaps with the earlier batch, and that is enough to refuse all
  // fifty.
  auto again = server.Upload(kDevice, up.Upload(50, 50));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "prekey id 50 does not rise above 50 (reused or out of order)");
  // Passes only if the refused batch left the highest id at 50.
  ASSERT_TRUE(server.Upload(kDevice, up.Upload(51, 50)));
  // 50 keys from each accepted batch; the refused one adds neither keys nor an upload.
  EXPECT_EQ(server.Bundle(kDevice)->one_time.size(), 100u);
  EXPECT_EQ(server.Bundle(kDevice)->uploads, 2u);

  Uploader other;  // another identity for the same device
  // The ids from 101 on would be acceptable, so the identity is the one thing wrong here.
  auto changed = server.Upload(kDevice, other.Upload(101, 50));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "identity changed between uploads");
}

TEST(PreKeyServer, FetchHandsOutEachOneTimePrekeyOnce) {
  PreKeyServer server(0);
  Uploader up;
  // Starting at 7 keeps ids apart from loop indexes: fetch i must return id 7 + i, up to 56 at i =
  // 49.
  ASSERT_TRUE(server.Upload(kDevice, up.Upload(7, 50)));
  types::JID unknown = *types::ParseJID("5550002:1@s.whatsapp.net");
  Node fetch{"iq",
             {{"xmlns", std::string("encrypt")}, {"type", std::string("get")}},
             Nodes{Node{"key",
                        {},
                        Nodes{Node{"user", {{"jid", kDevice}, {"reason", std::string("identity")}}, {}},
                              Node{"user", {{"jid", unknown}, {"reason", std::string("identity")}}, {}}}}}};
  // One fetch more than there are keys, to see the bundle served without a one-time key.
  for (uint32_t i = 0; i < 51; ++i) {
    auto list = server.Fetch(fetch);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->GetChildren().size(), 2u);
    const Node& mine = list->GetChildren()[0];
    const Node* key = mine.FindChildByTag({"key"});
    if (i < 50) {
      ASSERT_NE(key, nullptr) << i;
      EXPECT_EQ(std::get<Bytes>(key->FindChildByTag({"id"})->Content), Be(7 + i, 3));
    } else {
      EXPECT_EQ(key, nullptr) << "all one-time prekeys were used";
    }
    // Checked in every round, since the signed prekey must still be served after the one-time keys
    // are gone.
    ASSERT_NE(mine.FindChildByTag({"skey", "signature"}), nullptr);
    EXPECT_NE(list->GetChildren()[1].FindChildByTag({"error"}), nullptr);
  }
}

// The console must not hold up shutdown while nobody types.
TEST(ConsolePhone, EndsWithItsContextOnASilentConsole) {
  ServiceOptions so;
  so.log = NewNoopLogger();
  auto service = Service::Start(so);
  ASSERT_TRUE(service) << service.error().Message();
  NodeRouter router(**service, NodeRouterOptions{});
  SimPhone phone;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, while the pipe's write end stays open and empty. There is no end of
  // input to stop on, so only the context can make the call return.
  cancel();
  std::ostringstream out;
  RunConsolePhoneOnFd(ctx, router, phone, PairSuccessOptions{}, fds[0], out);
  ::close(fds[0]);
  ::close(fds[1]);
  // Compares the whole output, so anything printed after the greeting fails the test.
  EXPECT_EQ(out.str(),
            "phone: paste a QR text or type the pairing code to link the connected client (\"help\" lists the "
            "commands, \"quit\" ends)\n");
}

TEST(ConsolePhone, ReportsWhenNoClientIsConnected) {
  ServiceOptions so;
  so.log = NewNoopLogger();
  auto service = Service::Start(so);
  ASSERT_TRUE(service) << service.error().Message();
  NodeRouter router(**service, NodeRouterOptions{});
  SimPhone phone;
  // The stream ends after this one line, which ends RunConsolePhone without a "quit".
  std::istringstream in("https://wa.me/settings/linked_devices#2@x,a,b,c,9\n");
  std::ostringstream out;
  RunConsolePhone(router, phone, PairSuccessOptions{}, in, out);
  // Searches for the message, because the output holds more than this line.
  EXPECT_NE(out.str().find("phone: no client connected\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kestrel::sim
