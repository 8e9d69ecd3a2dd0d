// The transport against the local simulated service over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/logger.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/core/socket/client_payload.h"
#include "protocol/core/socket/noise_dialer.h"
#include "protocol/core/socket/service_constants.h"
#include "protocol/core/socket/socket_errors.h"
#include "protocol/core/socket/ws_url.h"
#include "tests/protocol/core/socket/test_device.h"
#include "tests/service/service.h"

namespace kestrel::socket {
namespace {

using namespace std::chrono_literals;

// A guard against a hang, not a timing assertion.
constexpr auto kGuard = 120s;

// The client and service ends of one connection. EstablishLogin returns both as null when setup
// fails, so tests check the ends they use before going on.
struct Established {
  std::shared_ptr<NoiseSocket> socket;
  std::shared_ptr<sim::Connection> conn;
};

// Fixture that runs a simulated service and opens client sockets against it. The bool parameter
// chooses TLS. Incoming frames and disconnects are handed from the socket's callbacks to the test
// body through channels, so a test waits on a channel and not on a callback.
class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { StartService(GetParam()); }

  // Starts a service and rebuilds opts_ to match it: its URL, its root key for the noise
  // certificates and its CA for TLS. A test may call this again to change the service's options,
  // but that replaces opts_ as a whole, so changes a test makes to opts_ belong after the call.
  // The ASSERT lines return from this helper, not from the test that called it.
  void StartService(bool tls, bool deflate = true) {
    service_.reset();
    sim::ServiceOptions so;
    so.tls = tls;
    so.deflate = deflate;
    so.log = getenv("SIM_LOG") ? NewStderrLogger("sim", LogLevel::kDebug) : NewNoopLogger();
    auto s = sim::Service::Start(so);
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
    TransportOptions opts;
    opts.url = service_->url();
    opts.root_key = Bytes(service_->root_public().begin(), service_->root_public().end());
    opts.extra_ca_pem = service_->ca_pem();
    opts.clock = clock_;
    auto filled = WithDefaults(opts);
    ASSERT_TRUE(filled);
    opts_ = *filled;
  }

  // Builds the handshake from the device and the current opts_, then blocks until the handshake
  // has succeeded or failed. Changes to opts_ must therefore come before the call. The callbacks
  // capture the fixture, which has to outlive the consumers of the sockets opened here.
  Result<std::shared_ptr<NoiseSocket>> Open(const store::Device& device) {
    auto payload = GetClientPayload(device);
    if (!payload) return Fail(payload.error());
    HandshakeConfig config;
    std::copy(device.NoiseKey.Priv.begin(), device.NoiseKey.Priv.end(), config.noise_priv.begin());
    std::copy(device.NoiseKey.Pub.begin(), device.NoiseKey.Pub.end(), config.noise_pub.begin());
    config.payload = std::make_shared<ClientPayload>(*payload);
    // The view is copied into owned Bytes before it goes to the test's thread. The result of
    // TrySend is ignored, so a frame the channel refuses is lost here and shows up as a missing
    // frame in the test.
    config.on_frame = [this](const Context&, ByteView frame) {
      (void)frames_.TrySend(Bytes(frame.begin(), frame.end()));
    };
    config.on_disconnect = [this](const Context&, NoiseSocket&, bool remote) { (void)disconnects_.TrySend(remote); };
    auto ns = OpenNoiseSocket(Context::Background(), opts_, UpgradeHeaders(kDefaultOrigin, "", {}), config, log_);
    // Two tests call Open on a second thread; they join it before they return, so TearDown doesn't
    // read opened_ while this line runs.
    if (ns) opened_.push_back(*ns);
    return ns;
  }

  // The fixture keeps every socket until its consumer has ended, as an owner
  // must: a consumer left holding the last reference would outlive the test.
  void TearDown() override {
    // Stop asks for the end and Join waits for it. The references are dropped only after this
    // loop, when no consumer can still call back into the fixture.
    for (auto& ns : opened_) {
      ns->Stop(false, false);
      ns->Join();
    }
    opened_.clear();
  }

  // Opens a socket for a paired device and takes the matching connection from the service. Setting
  // the ID is what makes the device paired: user 15551234567, device 3, which the login test finds
  // again in the payload. Failures are recorded with EXPECT because ASSERT can't be used in a
  // function that returns a value.
  Established EstablishLogin() {
    store::Device device = testing::NewTestDevice();
    device.ID = types::JID("15551234567", 0, 3, 0, "s.whatsapp.net");
    auto ns = Open(device);
    EXPECT_TRUE(ns) << ns.error().Message();
    auto conn = service_->NextConnection(Guard());
    EXPECT_TRUE(conn);
    if (!ns || !conn) return {};
    return {*ns, *conn};
  }

  // Each call starts a new limit of 120 seconds, so several waits in one test don't share a
  // budget. The limit doesn't use clock_, so advancing the manual clock doesn't shorten it. The
  // cancel function is stored and not called here, because the caller has yet to wait on the
  // context.
  Context Guard() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kGuard);
    cancels_.push_back(cancel);
    return ctx;
  }

  // Waits for the next frame the client has decrypted. On a timeout it records a failure and
  // returns empty Bytes, so the caller goes on and must check the size before it indexes the
  // result.
  Bytes NextFrame() {
    auto f = frames_.Receive(Guard());
    EXPECT_TRUE(f) << "no frame arrived";
    return f ? *f : Bytes{};
  }

  // Starts at the real time and then moves only when a test advances it, so the handshake wait can
  // run out without a real delay.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::unique_ptr<sim::Service> service_;
  TransportOptions opts_;
  Channel<Bytes> frames_{1024};
  // Holds the remote flag of the disconnect callback: true when the other side ended the
  // connection.
  Channel<bool> disconnects_{16};
  std::vector<std::function<void()>> cancels_;
  std::vector<std::shared_ptr<NoiseSocket>> opened_;
};

// These tests run over TLS only; the plain variant has a suite of its own below.
INSTANTIATE_TEST_SUITE_P(Tls, TransportTest, ::testing::Values(true));

// A separate class, because a parameter instantiated on TransportTest itself would run all of its
// tests a second time without TLS.
class PlainTransportTest : public TransportTest {};
INSTANTIATE_TEST_SUITE_P(Loopback, PlainTransportTest, ::testing::Values(false));

// Without a JID the client payload is a registration: it carries the identity key and registration
// id of the device in place of a username.
TEST_P(TransportTest, UnpairedDeviceSendsRegistrationPayload) {
  store::Device device = testing::NewTestDevice();
  auto ns = Open(device);
  ASSERT_TRUE(ns) << ns.error().Message();
  auto conn = service_->NextConnection(Guard());
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->state(), sim::Connection::State::kEstablished);
  EXPECT_TRUE((*conn)->Problems().empty()) << ::testing::PrintToString((*conn)->Problems());
  auto report = (*conn)->payload();
  EXPECT_EQ(report.kind, sim::PayloadReport::Kind::kRegistration);
  EXPECT_EQ(report.identity_key, Bytes(device.IdentityKey.Pub.begin(), device.IdentityKey.Pub.end()));
  EXPECT_EQ(report.registration_id, device.RegistrationID);
  EXPECT_EQ(report.device_os, "kestrel");
  // The static key the service took from the handshake must be the device's noise key, which shows
  // that Open passed on the right pair.
  auto client_static = (*conn)->client_static();
  EXPECT_TRUE(std::equal(client_static.begin(), client_static.end(), device.NoiseKey.Pub.begin()));
  EXPECT_EQ((*conn)->upgrade().Header("Origin"), "https://web.whatsapp.com");
  // Open passes an empty agent string, and that must leave the header out, not send it empty.
  EXPECT_FALSE((*conn)->upgrade().HasHeader("User-Agent"));
}

// With a JID the payload is a login, with the user part of the JID as a number and the device part
// beside it.
TEST_P(TransportTest, PairedDeviceSendsLoginPayload) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.socket && e.conn);
  auto report = e.conn->payload();
  EXPECT_EQ(report.kind, sim::PayloadReport::Kind::kLogin);
  EXPECT_EQ(report.username, 15551234567u);
  EXPECT_EQ(report.device, 3u);
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
  // Both directions carry encrypted frames afterwards.
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("from server")));
  EXPECT_EQ(NextFrame(), ToBytes("from server"));
  ASSERT_TRUE(e.socket->SendFrame(Context::Background(), ToBytes("from client")));
  auto got = e.conn->ReceiveFrame(Guard());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ToBytes("from client"));
}

// Breaks the service's certificate chain in one way at a time and checks the exact error text. The
// client's clock and the certificate times are set to the same fixed moment, so the times in the
// messages are known in advance.
TEST_P(TransportTest, CertificateFaultsFailTheHandshake) {
  // Whole seconds, so the times print without a fraction.
  auto t = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767323045);  // 2026-01-02 03:04:05 UTC
  // SetUp has already put the old clock into opts_, so replacing the member alone would leave the
  // client on the old time.
  clock_ = std::make_shared<ManualClock>(t);
  opts_.clock = clock_;
  service_->SetCertTime(t);
  const std::string now = "2026-01-02 03:04:05 +0000 UTC";
  struct Case {
    sim::CertFault fault;
    std::string inner;
  };
  // The expired certificates end half an hour before now (02:34:05 against 03:04:05) and the one
  // not yet valid starts an hour after it (04:04:05). A missing end time reads as zero, which is
  // why that case reports expiry in 1970.
  const Case cases[] = {
      {sim::CertFault::kLeafKeyMismatch, "cert key doesn't match decrypted static"},
      {sim::CertFault::kIntermediateNotSignedByRoot, "failed to verify intermediate cert signature"},
      {sim::CertFault::kLeafNotSignedByIntermediate, "failed to verify leaf cert signature"},
      {sim::CertFault::kWrongIntermediateIssuer, "unexpected intermediate issuer serial 7 (expected 0)"},
      {sim::CertFault::kWrongLeafIssuer, "unexpected leaf issuer serial 2 (expected 1)"},
      {sim::CertFault::kIntermediateExpired,
       "intermediate cert certificate expired (current time " + now + " is after 2026-01-02 02:34:05 +0000 UTC)"},
      {sim::CertFault::kLeafExpired,
       "leaf cert cert certificate expired (current time " + now + " is after 2026-01-02 02:34:05 +0000 UTC)"},
      {sim::CertFault::kLeafNotYetValid,
       "leaf cert cert certificate not valid yet (current time " + now + " is before 2026-01-02 04:04:05 +0000 UTC)"},
      {sim::CertFault::kLeafMissingNotAfter,
       "leaf cert cert certificate expired (current time " + now + " is after 1970-01-01 00:00:00 +0000 UTC)"},
      {sim::CertFault::kShortIntermediateSignature,
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {sim::CertFault::kShortLeafSignature, "unexpected length of leaf cert signature 63 (expected 64)"},
      {sim::CertFault::kMissingLeaf, "missing parts of noise certificate"},
      {sim::CertFault::kGarbage, "failed to unmarshal noise certificate: proto: cannot parse invalid wire-format data"},
  };
  // The cases share one service, and setting a fault replaces the one before. A handshake that
  // wrongly succeeds stops the test, since there is no error to read then.
  for (const auto& c : cases) {
    service_->SetCertFault(c.fault);
    auto ns = Open(testing::NewTestDevice());
    ASSERT_FALSE(ns) << sim::CertFaultName(c.fault);
    EXPECT_EQ(ns.error().Message(), "noise handshake failed: failed to verify server cert: " + c.inner)
        << sim::CertFaultName(c.fault);
  }
  // The unbroken chain passes at the same time.
  service_->SetCertFault(sim::CertFault::kNone);
  // Without this step, a client that refused all certificates at this fixed time could go
  // unnoticed.
  auto ns = Open(testing::NewTestDevice());
  EXPECT_TRUE(ns) << ns.error().Message();
}

// The service puts both frames into one WebSocket message, so the client has to go on reading
// after the end of the first frame and deliver the two in order.
TEST_P(TransportTest, TwoFramesInOneMessage) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  e.conn->CoalesceNextFrames();
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("first")));
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("second")));
  EXPECT_EQ(NextFrame(), ToBytes("first"));
  EXPECT_EQ(NextFrame(), ToBytes("second"));
}

TEST_P(TransportTest, FrameOverThreeMessagesWithSplitLength) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  Bytes payload(200, 0x42);
  // The first message ends after one byte, inside the length prefix. The client has to keep that
  // byte, finish the length from the second message and the body from the third. The frame sent
  // afterwards shows that it found the right boundary.
  e.conn->SplitNextFrame({1, 50});
  ASSERT_TRUE(e.conn->SendFrame(payload));
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("after")));
  EXPECT_EQ(NextFrame(), payload);
  EXPECT_EQ(NextFrame(), ToBytes("after"));
  EXPECT_TRUE(log_->Contains("Received partial header (report if this happens often)"));
}

// A frame that fails authentication is logged and skipped, and the connection stays up. Nonces are
// counted on both sides, so the failed frame must use one up at the client too; otherwise the next
// frame would not decrypt.
TEST_P(TransportTest, CorruptFrameIsDroppedAndTheNextDecrypts) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  e.conn->CorruptNextFrame();
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("broken")));
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("fine")));
  EXPECT_EQ(NextFrame(), ToBytes("fine"));
  EXPECT_TRUE(log_->Contains("Failed to decrypt frame: cipher: message authentication failed"));
  EXPECT_TRUE(e.socket->IsConnected());
}

// The transport hands a compressed frame on as it came; inflating is the work of binary::Unpack.
// The body starts with a flag byte, sent here as 0x00, in which bit 2 marks compression. Unpack
// removes that byte, so the result equals the node alone.
TEST_P(TransportTest, CompressedFrameInflates) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  Bytes node(5000, 'n');
  e.conn->CompressNextFrame();
  ASSERT_TRUE(e.conn->SendFrame(Concat({Bytes{0x00}, node})));
  Bytes got = NextFrame();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0] & 2, 2);
  // 5000 equal bytes compress well, so a frame that is not smaller was never compressed.
  EXPECT_LT(got.size(), node.size());
  auto unpacked = binary::Unpack(got);
  ASSERT_TRUE(unpacked) << unpacked.error().Message();
  EXPECT_EQ(*unpacked, node);
}

// Type 1 is the WebSocket opcode for text. The message must neither reach the frame handler nor
// end the connection, so the binary frame sent after it is the first to arrive.
TEST_P(TransportTest, TextMessageIsDropped) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  e.conn->SendRaw(ToBytes("not binary"), false);
  ASSERT_TRUE(e.conn->SendFrame(ToBytes("binary")));
  EXPECT_EQ(NextFrame(), ToBytes("binary"));
  EXPECT_TRUE(log_->Contains("Got unexpected websocket message type 1"));
}

// The service notes for each message whether it began with the connection header. Receiving each
// frame before the next one is sent keeps the record in step with the loop.
TEST_P(TransportTest, OnlyTheFirstMessageCarriesTheConnectionHeader) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.socket);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(e.socket->SendFrame(Context::Background(), Bytes{0x57, 0x41, 0x06, 0x03}));
    auto got = e.conn->ReceiveFrame(Guard());
    ASSERT_TRUE(got);
  }
  // Hello, finish, then three frames.
  EXPECT_EQ(e.conn->MessagesWithHeader(), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
}

// The limit applies to the encrypted size and excludes kFrameMaxSize itself. GCM adds a 16 byte
// tag, so 16777199 bytes of plaintext become 16777215 and pass, while 16777200 become 16777216 and
// are refused.
TEST_P(TransportTest, LargestFrameGoesAndOneMoreByteIsRefused) {
  // Compressing 16 MB of ciphertext would only slow the sanitizer builds down.
  StartService(GetParam(), false);
  auto e = EstablishLogin();
  ASSERT_TRUE(e.socket);
  Bytes largest(kFrameMaxSize - 1 - gcmutil::kTagSize, 0x5A);
  ASSERT_TRUE(e.socket->SendFrame(Context::Background(), largest));
  auto got = e.conn->ReceiveFrame(Guard());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), largest.size());

  Bytes too_large(kFrameMaxSize - gcmutil::kTagSize, 0x5A);
  auto st = e.socket->SendFrame(Context::Background(), too_large);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  EXPECT_TRUE(Is(st.error(), kErrFrameTooLarge));
  // The layer below does not encrypt, so here the buffer length itself is the size that is
  // checked. It must refuse the same limit with the same text.
  auto raw = e.socket->frame_socket().SendFrame(Bytes(kFrameMaxSize));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");

  // The refused frame used no nonce: the next one still decrypts at the service.
  ASSERT_TRUE(e.socket->SendFrame(Context::Background(), ToBytes("next")));
  auto next = e.conn->ReceiveFrame(Guard());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, ToBytes("next"));
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
}

// Open blocks until the handshake wait runs out, so it runs on a second thread while this one
// moves the clock. Waiting for a sleeper first matters: if the clock moved before the wait began,
// the wait would start from the later time and not end.
TEST_P(TransportTest, NoAnswerToTheHelloTimesOut) {
  service_->SetAnswerHello(false);
  Result<std::shared_ptr<NoiseSocket>> result = Fail(Error::New("not run"));
  std::thread t([&] { result = Open(testing::NewTestDevice()); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(opts_.timing.handshake_wait);
  // The join also makes result readable here, since the other thread writes it.
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "noise handshake failed: timed out waiting for handshake response");
  EXPECT_TRUE(Is(result.error(), kErrHandshakeTimedOut));
}

// The clock is never advanced, so the handshake can't end by its timeout. It has to notice that
// the socket closed and report that as the cause.
TEST_P(TransportTest, SocketClosedWhileWaitingForTheAnswer) {
  service_->SetAnswerHello(false);
  Result<std::shared_ptr<NoiseSocket>> result = Fail(Error::New("not run"));
  std::thread t([&] { result = Open(testing::NewTestDevice()); });
  // Once the client waits for the answer its connection exists at the service, so the loop below
  // has something to close.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  for (auto& c : service_->Connections()) c->Close();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "noise handshake failed: frame socket is closed while waiting for handshake response");
  EXPECT_TRUE(Is(result.error(), kErrSocketClosed));
}

// The rest of the message is left open and only its start is compared. The HTTP status must
// survive the wrapping: As finds the status error inside the dial error.
TEST_P(TransportTest, RefusedUpgradeKeepsItsStatus) {
  service_->SetUpgradeStatus(503);
  auto ns = Open(testing::NewTestDevice());
  ASSERT_FALSE(ns);
  EXPECT_TRUE(ns.error().Message().starts_with("failed to dial whatsapp web websocket: ")) << ns.error().Message();
  EXPECT_TRUE(Is(ns.error(), kErrDialFailed));
  const auto* status = As<ErrWithStatusCode>(ns.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode(), 503);
}

TEST_P(TransportTest, ServerCloseRunsTheDisconnectHandlerAsRemote) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  e.conn->Close();
  // The callback is awaited before the state is checked, because the close arrives on the socket's
  // own time. From then on sends must fail.
  auto remote = disconnects_.Receive(Guard());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(*remote);
  EXPECT_FALSE(e.socket->IsConnected());
  EXPECT_FALSE(e.socket->SendFrame(Context::Background(), ToBytes("late")));
}

// Stopping is a local act, so the disconnect handler stays silent. The second Stop must do no
// harm, and TearDown adds another. Waiting until the service has seen the close gives a wrong
// callback time to show up.
TEST_P(TransportTest, StopClosesWithoutTheDisconnectHandler) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.socket);
  e.socket->Stop(true, false);
  e.socket->Stop(true, false);
  ASSERT_TRUE(e.conn->WaitClosed(Guard()));
  EXPECT_FALSE(e.socket->IsConnected());
  EXPECT_FALSE(disconnects_.TryReceive());
}

// Senders whose contexts end while their frame is being written must not
// leave a gap in the nonce sequence: every frame the service gets decrypts.
TEST_P(TransportTest, SendsCancelledMidWayKeepNonceOrder) {
  // Six threads send 40 frames each over one socket, 240 in all, with deadlines so short that some
  // may end before, during or after the write.
  auto e = EstablishLogin();
  ASSERT_TRUE(e.socket);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Spreads the deadlines over 0 to 149 microseconds. For t = 2 and i = 10 the sum is 74 +
        // 110 = 184, which leaves 34; for t = 0 and i = 0 the deadline is zero.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds((t * 37 + i * 11) % 150));
        if (e.socket->SendFrame(ctx, Bytes(2000 + i, static_cast<uint8_t>(t)))) ++succeeded;
        cancel();
      }
    });
  }
  for (auto& s : senders) s.join();
  // Sent without a deadline after all senders have ended, so it comes last and marks where
  // counting stops.
  ASSERT_TRUE(e.socket->SendFrame(Context::Background(), ToBytes("sentinel")));
  int received = 0;
  for (;;) {
    auto got = e.conn->ReceiveFrame(Guard());
    ASSERT_TRUE(got);
    if (*got == ToBytes("sentinel")) break;
    ++received;
  }
  // Not an equality: a send whose context ended may report failure although its frame was still
  // written. A send that reported success must have arrived.
  EXPECT_GE(received, succeeded.load());
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
}

// The noise handshake and the login are the same without TLS, which the transport accepts for
// loopback addresses.
TEST_P(PlainTransportTest, HandshakeOverPlainLoopback) {
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  EXPECT_EQ(e.conn->payload().kind, sim::PayloadReport::Kind::kLogin);
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
}

// A dial hook stands in for a proxy tunnel: it opens the TCP connection and
// the transport runs TLS and the upgrade over the descriptor it returns.
class DialHookTest : public TransportTest {};
// The hook's descriptor is plain TCP in both runs; with true the transport adds TLS on top of it.
INSTANTIATE_TEST_SUITE_P(TlsAndPlain, DialHookTest, ::testing::Values(true, false));

// Returns a connected descriptor that the caller then owns; on a failed connect it is closed here.
// The calls need the leading colons, because inside this namespace the bare name socket means the
// namespace.
Result<int> ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Fail(Error::New("connect failed"));
  }
  return fd;
}

TEST_P(DialHookTest, HandshakeRunsOverTheHandedOverDescriptor) {
  auto url = ParseWsURL(opts_.url);
  ASSERT_TRUE(url);
  std::string seen_host;
  uint16_t seen_port = 0;
  // Set after SetUp has filled opts_ and before EstablishLogin passes it on. The hook gets the
  // host and port parsed from the URL, and the test compares them afterwards.
  opts_.dial_tcp = [&](const Context&, const std::string& host, uint16_t port) -> Result<int> {
    seen_host = host;
    seen_port = port;
    return ConnectLoopback(port);
  };
  auto e = EstablishLogin();
  ASSERT_TRUE(e.conn);
  EXPECT_EQ(seen_host, url->host);
  EXPECT_EQ(seen_port, url->port);
  EXPECT_EQ(e.conn->payload().kind, sim::PayloadReport::Kind::kLogin);
  EXPECT_TRUE(e.conn->Problems().empty()) << ::testing::PrintToString(e.conn->Problems());
}

// The hook's error must reach the caller, and the service must have seen no connection. A fallback
// to a direct dial would bypass the tunnel.
TEST_P(DialHookTest, FailingHookFailsTheDialWithoutADirectConnection) {
  opts_.dial_tcp = [](const Context&, const std::string&, uint16_t) -> Result<int> {
    return Fail(Error::New("tunnel refused"));
  };
  store::Device device = testing::NewTestDevice();
  auto ns = Open(device);
  ASSERT_FALSE(ns);
  EXPECT_NE(ns.error().Message().find("tunnel refused"), std::string::npos) << ns.error().Message();
  EXPECT_TRUE(service_->Connections().empty());
}

// Empty options are filled with the production endpoints, root key and timing. A root key that is
// given must be 32 bytes long; one of 31 is refused, not replaced by the default.
TEST(TransportOptionsTest, ProductionDefaults) {
  auto opts = WithDefaults({});
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->url, "wss://web.whatsapp.com/ws/chat");
  EXPECT_EQ(opts->origin, "https://web.whatsapp.com");
  EXPECT_EQ(opts->media_base_url, "https://mmg.whatsapp.net");
  ASSERT_EQ(opts->root_key.size(), 32u);
  EXPECT_EQ(opts->root_key[0], 0x14);
  EXPECT_EQ(opts->timing.handshake_wait, std::chrono::seconds(20));
  TransportOptions bad;
  bad.root_key = Bytes(31);
  EXPECT_FALSE(WithDefaults(bad));
}

}  // namespace
}  // namespace kestrel::socket
