// The WebSocket connection against a loopback peer that says its last word
// and hangs up hard: what it sent before the reset must still be read, even
// after a write has found it gone.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "protocol/core/socket/socket_errors.h"
#include "protocol/core/socket/websocket_conn.h"

namespace kestrel::socket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr auto kDeadline = std::chrono::seconds(10);

// Accepts one client, sends one binary message, then resets the connection.
class LastWordPeer {
 public:
  LastWordPeer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LastWordPeer() { thread_.join(); }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  // Set once the peer has sent its message and reset the connection.
  OneShot<bool>& gone() { return gone_; }

 private:
  void Run() {
    beast::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) { gone_.Set(false); return; }
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) { gone_.Set(false); return; }
    ws.binary(true);
    ws.write(net::buffer(std::string("last word")), ec);
    if (ec) { gone_.Set(false); return; }
    // A zero linger turns the close into a reset.
    ws.next_layer().set_option(net::socket_base::linger(true, 0), ec);
    ws.next_layer().close(ec);
    gone_.Set(true);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  OneShot<bool> gone_;
  std::thread thread_;
};

Status WriteAndWait(WebsocketConn& conn) {
  auto done = std::make_shared<OneShot<Status>>();
  conn.Write(std::make_shared<const Bytes>(Bytes{1, 2, 3}), [done](Status st) { done->Set(std::move(st)); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  auto st = done->Wait(ctx);
  cancel();
  if (!st) return Fail(Error::New("write was never answered"));
  return *st;
}

TEST(WebsocketConnTest, WhatThePeerSentBeforeResettingIsReadAfterAWriteFindsItGone) {
  LastWordPeer peer;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  auto conn = DialWebsocket(ctx, DialConfig{peer.URL(), {}, "", nullptr}, NewNoopLogger());
  cancel();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [wait_ctx, wait_cancel] = WithTimeout(Context::Background(), kDeadline);
  auto gone = peer.gone().Wait(wait_ctx);
  wait_cancel();
  ASSERT_TRUE(gone && *gone);

  // The first writes after the reset may still leave before the kernel has
  // seen it; keep writing (each answered) until one reports the peer gone.
  Status st = Ok();
  for (int i = 0; i < 1000 && st; ++i) st = WriteAndWait(**conn);
  ASSERT_FALSE(st) << "no write noticed the reset";
  EXPECT_NE(st.error().Message(), "write was never answered");
  // Later writes are answered at once with the same failure.
  EXPECT_FALSE(WriteAndWait(**conn));

  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(std::string(msg->data->begin(), msg->data->end()), "last word");
  EXPECT_TRUE(msg->binary);
  EXPECT_FALSE((*conn)->Read());
}

}  // namespace
}  // namespace kestrel::socket
