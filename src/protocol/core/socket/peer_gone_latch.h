// A stream layer under the WebSocket that keeps a write which finds the peer
// gone (a reset or a broken pipe) from failing the whole stream. Beast marks a
// stream failed on any write error and aborts every later read, so the frames
// the peer sent just before it hung up (its last word: a stream error, a
// failure) would be lost in the receive buffer. Here the error is latched for
// the writer to report, the write is completed as if sent, and reads go on to
// the end of what the peer sent.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kestrel::socket {

template <class Next>
class PeerGoneLatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // what the TLS layer asks for

  template <class... Args>
  explicit PeerGoneLatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // The error a write met when the peer had gone; empty while none has.
  const boost::system::error_code& write_error() const noexcept { return write_error_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          const std::size_t size = boost::asio::buffer_size(data);
          if (write_error_) {
            // Nothing more reaches the peer; the writer learns it from write_error().
            boost::asio::post(next_.get_executor(),
                              [handler = std::move(handler), size]() mutable { std::move(handler)({}, size); });
            return;
          }
          next_.async_write_some(data, [this, size, handler = std::move(handler)](boost::system::error_code ec,
                                                                                   std::size_t written) mutable {
            if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) {
              write_error_ = ec;
              ec = {};
              written = size;
            }
            std::move(handler)(ec, written);
          });
        },
        token, buffers);
  }

 private:
  Next next_;
  boost::system::error_code write_error_;  // I/O thread only
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, PeerGoneLatch<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, PeerGoneLatch<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace kestrel::socket
