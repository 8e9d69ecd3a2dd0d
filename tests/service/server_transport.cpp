/*
 * Serves one WebSocket connection, plain or over TLS, behind a blocking interface. Calls post
 * their Beast work to the I/O context; Accept and Read then wait on a OneShot set by the
 * completion handler, while Write and Close return at once. Outgoing messages go through a queue
 * that WriteNext empties one at a time. Begin and End count the work in flight, and the destructor
 * waits for that count to reach zero. Accept, Read and the destructor therefore need the I/O
 * context to be running and must not be called from its thread.
 */
#include "tests/service/server_transport.h"

#include <strings.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/sync.h"

namespace kestrel::sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// 32 << 20 is 33,554,432 bytes, or 32 MiB; a larger incoming message makes Read fail.
constexpr size_t kReadLimit = size_t{32} << 20;
constexpr auto kCloseDrain = std::chrono::seconds(2);

// One body for both stream types, with `if constexpr` choosing the TLS steps. tls must not be null
// for TlsWs and is unused for PlainWs. io is held by reference and must outlive the object.
template <class Ws>
class Transport final : public ServerTransport {
 public:
  Transport(net::io_context& io, net::ip::tcp::socket socket, net::ssl::context* tls, bool deflate)
      : io_(io), deflate_(deflate) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws_.emplace(std::move(socket), *tls);
    } else {
      ws_.emplace(std::move(socket));
    }
  }

  ~Transport() override {
    // Pending handlers hold this object: wait until the I/O thread has run them.
    auto done = std::make_shared<OneShot<bool>>();
    // Closing the socket makes outstanding operations complete with an error. The inner post lets
    // handlers already queued run first; the wait on ops_ then covers operations that need further
    // rounds of the loop.
    net::post(io_, [this, done] {
      CloseNow();
      net::post(io_, [done] { done->Set(true); });
    });
    (void)done->Wait(Context::Background());
    std::unique_lock<std::mutex> lk(ops_mu_);
    ops_cv_.wait(lk, [this] { return ops_ == 0; });
  }

  Result<UpgradeRequest> Accept(int refuse_status) override {
    auto done = std::make_shared<OneShot<Result<UpgradeRequest>>>();
    Post([this, done, refuse_status] {
      if constexpr (std::is_same_v<Ws, TlsWs>) {
        // Counted apart from Post, whose own End runs as soon as the handshake has been started,
        // not when it is finished.
        Begin();
        ws_->next_layer().async_handshake(net::ssl::stream_base::server, [this, done, refuse_status](error_code ec) {
          if (ec) {
            done->Set(Fail(Error::New("TLS handshake: " + ec.message())));
          } else {
            // Does its own Begin before this handler's End, so the count cannot touch zero between
            // the two steps.
            ReadRequest(done, refuse_status);
          }
          End();
        });
      } else {
        ReadRequest(done, refuse_status);
      }
    });
    return *done->Wait(Context::Background());
  }

  // One call at a time: Beast allows a single outstanding read per stream, and buf_ is shared
  // between reads.
  Result<Message> Read() override {
    auto done = std::make_shared<OneShot<Result<Message>>>();
    Post([this, done] {
      Begin();
      ws_->async_read(buf_, [this, done](error_code ec, size_t) {
        if (ec) {
          done->Set(Fail(Error::New(ec.message())));
        } else {
          // A flat_buffer is contiguous, so p to p + size covers the whole message. The bytes are
          // copied out before consume releases them.
          auto* p = static_cast<const uint8_t*>(buf_.cdata().data());
          Message m{Bytes(p, p + buf_.size()), ws_->got_binary()};
          buf_.consume(buf_.size());
          done->Set(std::move(m));
        }
        End();
      });
    });
    return *done->Wait(Context::Background());
  }

  // The order is fixed under the lock in the caller's thread. writing_ is looked at on the I/O
  // thread alone, so two calls cannot both start a write.
  void Write(Bytes data, bool binary) override {
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      queue_.push_back({std::move(data), binary});
    }
    Post([this] {
      // If a write is under way, its handler calls WriteNext and picks up the new entry.
      if (!writing_) WriteNext();
    });
  }

  // Frames queued before the close still go out first, as a server writes its
  // last word before it hangs up; a client that stops reading cannot hold the
  // close for longer than kCloseDrain.
  void Close() override {
    Post([this] {
      // While a write is under way this only marks the wish; WriteNext closes the socket once the
      // queue is empty.
      closing_ = true;
      if (!writing_) {
        CloseNow();
      } else {
        beast::get_lowest_layer(*ws_).expires_after(kCloseDrain);
      }
    });
  }

 private:
  template <class F>
  void Post(F&& f) {
    // Begin runs in the calling thread before the post, so work that is queued but has not run is
    // already counted. An asynchronous operation started by f has to count itself before f
    // returns.
    Begin();
    net::post(io_, [this, f = std::forward<F>(f)]() mutable {
      f();
      End();
    });
  }
  void Begin() {
    std::lock_guard<std::mutex> g(ops_mu_);
    ++ops_;
  }
  void End() {
    std::lock_guard<std::mutex> g(ops_mu_);
    // Notifies under the lock, as otherwise the waiting destructor could return and destroy
    // ops_cv_ before the call.
    if (--ops_ == 0) ops_cv_.notify_all();
  }

  // Drops the TCP connection without a WebSocket close frame or TLS shutdown. Errors are ignored
  // because the socket may already be closed, for instance when the destructor follows Close.
  void CloseNow() {
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void ReadRequest(std::shared_ptr<OneShot<Result<UpgradeRequest>>> done, int refuse_status) {
    Begin();
    // Read on the layer below the WebSocket, so the request can be inspected and refused before
    // async_accept takes over.
    http::async_read(ws_->next_layer(), http_buf_, request_, [this, done, refuse_status](error_code ec, size_t) {
      OnRequest(done, refuse_status, ec);
      End();
    });
  }

  void OnRequest(std::shared_ptr<OneShot<Result<UpgradeRequest>>> done, int refuse_status, error_code ec) {
    {
      if (ec) {
        done->Set(Fail(Error::New("reading upgrade request: " + ec.message())));
        return;
      }
      UpgradeRequest req;
      req.method = std::string(request_.method_string());
      req.target = std::string(request_.target());
      for (const auto& field : request_) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      // A request that is no WebSocket upgrade gets 400 when refuse_status is 0; a refuse_status
      // of 503 gives 503 in either case.
      if (refuse_status != 0 || !websocket::is_upgrade(request_)) {
        Refuse(done, std::move(req), refuse_status != 0 ? refuse_status : 400);
        return;
      }
      websocket::permessage_deflate deflate;
      deflate.server_enable = deflate_;
      // Must be set before async_accept, which negotiates the extension in its response.
      ws_->set_option(deflate);
      ws_->read_message_max(kReadLimit);
      Begin();
      ws_->async_accept(request_, [this, done, req = std::move(req)](error_code ec2) mutable {
        if (ec2) {
          done->Set(Fail(Error::New("websocket accept: " + ec2.message())));
        } else {
          done->Set(std::move(req));
        }
        End();
      });
    }
  }

  void Refuse(std::shared_ptr<OneShot<Result<UpgradeRequest>>> done, UpgradeRequest req, int status) {
    // Kept in a member because async_write refers to the response until its handler runs.
    response_.emplace(static_cast<http::status>(status), request_.version());
    response_->set(http::field::content_type, "text/plain");
    response_->body() = "upgrade refused\n";
    response_->keep_alive(false);
    response_->prepare_payload();
    Begin();
    http::async_write(ws_->next_layer(), *response_, [this, done, status](error_code, size_t) {
      // Closed before done is set, so the connection is already down when Accept reports the
      // refusal.
      CloseNow();
      done->Set(Fail(Error::New("upgrade refused with status " + std::to_string(status))));
      End();
    });
    (void)req;
  }

  // Runs first from Write's post and then from each write's handler, so at most one async_write is
  // outstanding, as Beast requires. A failed write does not end the loop: the remaining entries
  // are tried in turn until the queue is empty.
  void WriteNext() {
    std::pair<Bytes, bool> next;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      if (queue_.empty()) {
        writing_ = false;
        if (closing_) CloseNow();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = true;
    // The member keeps the bytes alive until the handler runs, since net::buffer merely points at
    // them.
    current_ = std::move(next.first);
    ws_->binary(next.second);
    Begin();
    ws_->async_write(net::buffer(current_), [this](error_code, size_t) {
      WriteNext();
      End();
    });
  }

  net::io_context& io_;
  const bool deflate_;
  std::optional<Ws> ws_;
  beast::flat_buffer buf_;
  beast::flat_buffer http_buf_;
  http::request<http::string_body> request_;
  std::optional<http::response<http::string_body>> response_;
  std::mutex queue_mu_;
  std::deque<std::pair<Bytes, bool>> queue_;
  Bytes current_;
  bool writing_ = false;
  bool closing_ = false;  // I/O thread only
  std::mutex ops_mu_;
  std::condition_variable ops_cv_;
  int ops_ = 0;
};

}  // namespace

std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp looks at k.size() characters at most:
    // without that, a field "Host" would match a search for "Hostname".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool UpgradeRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

std::unique_ptr<ServerTransport> NewServerTransport(net::io_context& io, net::ip::tcp::socket socket,
                                                    net::ssl::context* tls, bool deflate) {
  // The presence of a TLS context alone decides the stream type.
  if (tls != nullptr) return std::make_unique<Transport<TlsWs>>(io, std::move(socket), tls, deflate);
  return std::make_unique<Transport<PlainWs>>(io, std::move(socket), nullptr, deflate);
}

}  // namespace kestrel::sim
