#include "protocol/core/socket/websocket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.h"
#include "base/sync.h"
#include "base/tls_context.h"
#include "base/task_group.h"
#include "protocol/core/socket/peer_gone_latch.h"
#include "protocol/core/socket/service_constants.h"
#include "protocol/core/socket/socket_errors.h"
#include "protocol/core/socket/ws_url.h"

namespace kestrel::socket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

using Latched = PeerGoneLatch<beast::tcp_stream>;
using PlainWs = websocket::stream<Latched>;
using TlsWs = websocket::stream<beast::ssl_stream<Latched>>;

constexpr auto kCloseWait = std::chrono::seconds(3);

Error FromCode(const error_code& ec) { return Error::New(ec.message()); }

template <class Ws>
class Session final : public WebsocketConn {
 public:
  Session(LoggerPtr log, std::unique_ptr<net::ssl::context> ssl)
      : log_(std::move(log)), ssl_(std::move(ssl)), work_(net::make_work_guard(io_)), tasks_(log_) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws_.emplace(io_, *ssl_);
    } else {
      ws_.emplace(io_);
    }
    tasks_.Go("websocket io", [this](const Context&) { RunIo(); });
  }

  ~Session() override {
    ForceClose();
    work_.reset();
    tasks_.Wait();
    // Writes queued after the I/O thread stopped never ran: their callers wait
    // for an answer without a deadline, so every one of them gets the close.
    std::deque<Pending> left;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      left.swap(queue_);
    }
    for (auto& p : left) {
      if (p.done) p.done(Fail(kErrSocketClosed));
    }
  }

  Status Dial(const Context& ctx, const WsURL& url, const HeaderList& headers, const DialTCPFunc& dial_tcp) {
    if (dial_tcp) return DialThrough(ctx, url, headers, dial_tcp);
    auto done = std::make_shared<OneShot<Status>>();
    auto deadline = ctx.Deadline();
    net::post(io_, [this, done, url, headers, deadline] {
      if (deadline) beast::get_lowest_layer(*ws_).expires_at(*deadline);
      resolver_.async_resolve(url.host, std::to_string(url.port),
                              [this, done, url, headers](const error_code& ec, tcp::resolver::results_type results) {
                                if (ec) {
                                  done->Set(Fail(FromCode(ec)));
                                  return;
                                }
                                Connect(done, url, headers, std::move(results));
                              });
    });
    return WaitDial(ctx, done);
  }

  Result<Message> Read() override {
    auto done = std::make_shared<OneShot<Result<Message>>>();
    net::post(io_, [this, done] {
      ws_->async_read(buf_, [this, done](const error_code& ec, size_t) {
        if (ec == websocket::error::closed || ec == net::error::eof) {
          done->Set(Fail(kErrClosedByServer));
          return;
        }
        if (ec) {
          done->Set(Fail(FromCode(ec)));
          return;
        }
        auto data = std::make_shared<Bytes>(static_cast<const uint8_t*>(buf_.cdata().data()),
                                            static_cast<const uint8_t*>(buf_.cdata().data()) + buf_.size());
        buf_.consume(buf_.size());
        const bool binary = ws_->got_binary();
        done->Set(Message{std::move(data), binary, binary ? 2 : 1});
      });
    });
    return *done->Wait(Context::Background());
  }

  void Write(std::shared_ptr<const Bytes> message, std::function<void(Status)> done) override {
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      queue_.push_back(Pending{std::move(message), std::move(done)});
    }
    net::post(io_, [this] {
      if (!writing_) WriteNext();
    });
  }

  Status Close(uint16_t code) override {
    auto done = std::make_shared<OneShot<Status>>();
    net::post(io_, [this, done, code] {
      beast::get_lowest_layer(*ws_).expires_after(kCloseWait);
      ws_->async_close(websocket::close_reason(code),
                       [done](const error_code& ec) { done->Set(ec ? Status(Fail(FromCode(ec))) : Ok()); });
    });
    Status st = *done->Wait(Context::Background());
    ForceClose();
    return st;
  }

  void ForceClose() override {
    net::post(io_, [this] { CloseNow(); });
  }

 private:
  struct Pending {
    std::shared_ptr<const Bytes> data;
    std::function<void(Status)> done;
  };

  Status WaitDial(const Context& ctx, const std::shared_ptr<OneShot<Status>>& done) {
    uint64_t hook = ctx.OnDone([this] { net::post(io_, [this] { CloseNow(); }); });
    Status st = *done->Wait(Context::Background());
    ctx.RemoveOnDone(hook);
    if (!st && ctx.Done()) return Fail(*ctx.Err());
    return st;
  }

  // The hook opens the TCP connection (a proxy tunnel); TLS and the upgrade
  // then run over the descriptor it hands over.
  Status DialThrough(const Context& ctx, const WsURL& url, const HeaderList& headers, const DialTCPFunc& dial_tcp) {
    Result<int> fd = Fail(Error::New("dial hook failed"));
    try {
      fd = dial_tcp(ctx, url.host, url.port);
    } catch (const std::exception& e) {
      return Fail(Errorf("dial hook failed: %s", e.what()));
    }
    if (!fd) return Fail(fd.error());
    auto done = std::make_shared<OneShot<Status>>();
    auto deadline = ctx.Deadline();
    net::post(io_, [this, done, url, headers, deadline, raw = *fd] {
      error_code ec;
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sockaddr_storage local{};
      socklen_t len = sizeof(local);
      const bool v6 = ::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
      sock.assign(v6 ? tcp::v6() : tcp::v4(), raw, ec);
      if (ec) {
        ::close(raw);
        done->Set(Fail(Errorf("failed to adopt the tunnelled connection: %s", ec.message())));
        return;
      }
      if (deadline) beast::get_lowest_layer(*ws_).expires_at(*deadline);
      AfterConnect(done, url, headers);
    });
    return WaitDial(ctx, done);
  }

  void RunIo() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log_->Errorf("Websocket I/O handler failed: %s", e.what());
      }
    }
  }

  void CloseNow() {
    resolver_.cancel();
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (!socket.is_open()) return;
    error_code ec;
    socket.close(ec);
    if (ec) log_->Debugf("Error force closing websocket: %v", FromCode(ec));
  }

  void Connect(std::shared_ptr<OneShot<Status>> done, WsURL url, HeaderList headers,
               tcp::resolver::results_type results) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // A plain endpoint must stay on this machine whatever the name resolves to.
      if (url.tls || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
      done->Set(Fail(Errorf("no usable address for %s", url.host)));
      return;
    }
    beast::get_lowest_layer(*ws_).async_connect(endpoints,
                                                [this, done, url, headers](const error_code& ec, const tcp::endpoint&) {
                                                  if (ec) {
                                                    done->Set(Fail(FromCode(ec)));
                                                    return;
                                                  }
                                                  AfterConnect(done, url, headers);
                                                });
  }

  void AfterConnect(std::shared_ptr<OneShot<Status>> done, const WsURL& url, const HeaderList& headers) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws_->next_layer();
      error_code addr_ec;
      net::ip::make_address(url.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        done->Set(Fail(Error::New("failed to set TLS server name")));
        return;
      }
      tls.set_verify_callback(net::ssl::host_name_verification(url.host));
      tls.async_handshake(net::ssl::stream_base::client, [this, done, url, headers](const error_code& ec2) {
        if (ec2) {
          done->Set(Fail(FromCode(ec2)));
          return;
        }
        Upgrade(done, url, headers);
      });
    } else {
      Upgrade(done, url, headers);
    }
  }

  void Upgrade(std::shared_ptr<OneShot<Status>> done, const WsURL& url, const HeaderList& headers) {
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws_->set_option(deflate);
    ws_->read_message_max(kWebsocketReadLimit);
    ws_->async_handshake(response_, url.host_header, url.target, [this, done](const error_code& ec) {
      if (ec) {
        Error err = FromCode(ec);
        if (ec == websocket::error::upgrade_declined) {
          done->Set(Fail(Error::Make<ErrWithStatusCode>(err, static_cast<int>(response_.result_int()))));
        } else {
          done->Set(Fail(err));
        }
        return;
      }
      beast::get_lowest_layer(*ws_).expires_never();
      ws_->binary(true);
      done->Set(Ok());
    });
  }

  void WriteNext() {
    Pending next;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = true;
    if (Latch().write_error()) {
      // The peer has gone: answer at once, and leave the stream to the reader.
      net::post(io_, [this, next = std::move(next)] {
        if (next.done) next.done(Fail(FromCode(Latch().write_error())));
        WriteNext();
      });
      return;
    }
    auto data = next.data;
    ws_->async_write(net::buffer(*data), [this, next = std::move(next)](const error_code& ec, size_t) {
      const error_code& gone = Latch().write_error();
      if (next.done) next.done(ec ? Status(Fail(FromCode(ec))) : gone ? Status(Fail(FromCode(gone))) : Ok());
      WriteNext();
    });
  }

  Latched& Latch() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return ws_->next_layer().next_layer();
    } else {
      return ws_->next_layer();
    }
  }

  LoggerPtr log_;
  net::io_context io_;
  std::unique_ptr<net::ssl::context> ssl_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_{io_};
  std::optional<Ws> ws_;
  beast::flat_buffer buf_;
  websocket::response_type response_;
  std::mutex queue_mu_;
  std::deque<Pending> queue_;
  bool writing_ = false;  // I/O thread only
  TaskGroup tasks_;       // last: its threads stop first
};

// Asio wraps the process's shared context; the wrapper holds one reference of it.
Result<std::unique_ptr<net::ssl::context>> MakeTlsContext(const std::string& extra_ca_pem) {
  auto shared = tls::ClientContext(extra_ca_pem);
  if (!shared) return Fail(shared.error());
  SSL_CTX_up_ref(shared->get());
  try {
    return std::make_unique<net::ssl::context>(shared->get());
  } catch (const std::exception& e) {
    SSL_CTX_free(shared->get());
    return Fail(Errorf("failed to create TLS context: %s", e.what()));
  }
}

}  // namespace

Result<std::unique_ptr<WebsocketConn>> DialWebsocket(const Context& ctx, const DialConfig& config, LoggerPtr log) {
  auto url = ParseWsURL(config.url);
  if (!url) return Fail(url.error());
  if (url->tls) {
    auto tls = MakeTlsContext(config.extra_ca_pem);
    if (!tls) return Fail(tls.error());
    auto session = std::make_unique<Session<TlsWs>>(log, std::move(*tls));
    auto st = session->Dial(ctx, *url, config.headers, config.dial_tcp);
    if (!st) return Fail(st.error());
    return std::unique_ptr<WebsocketConn>(std::move(session));
  }
  auto session = std::make_unique<Session<PlainWs>>(log, nullptr);
  auto st = session->Dial(ctx, *url, config.headers, config.dial_tcp);
  if (!st) return Fail(st.error());
  return std::unique_ptr<WebsocketConn>(std::move(session));
}

}  // namespace kestrel::socket
