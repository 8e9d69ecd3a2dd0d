/*
 * Runs a WebSocket service on the loopback address. Init prepares certificates and keys, opens the
 * listener and starts the I/O thread; AcceptNext then keeps one accept pending, and
 * StartConnection gives each socket a Connection with a task of its own. The setters change values
 * under mu_ that are copied when a connection starts, so they reach later connections and not
 * running ones. Connections that report ready pass through a channel to NextConnection. Teardown
 * depends on its order: listener, connections, their tasks, and the I/O thread last.
 */
#include "tests/service/service.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/format.h"
#include "base/task_group.h"
#include "tests/service/test_ca.h"

namespace kestrel::sim {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class Service::Impl {
 public:
  explicit Impl(ServiceOptions options)
      : options_(std::move(options)),
        log_(options_.log ? options_.log : NewNoopLogger()),
        work_(net::make_work_guard(io_)),
        ready_(1024),
        tasks_(log_) {}

  ~Impl() {
    {
      auto done = std::make_shared<OneShot<bool>>();
      // An acceptor must not be used from two threads at once, so it is closed on the thread where
      // AcceptNext uses it. The pending accept then ends with an error and, the acceptor being
      // closed, is not renewed.
      net::post(io_, [this, done] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        done->Set(true);
      });
      (void)done->Wait(Context::Background());
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // StartConnection checks this under the same lock, so a connection is either in the list and
      // closed here or never created.
      stopping_ = true;
      for (auto& c : connections_) c->Close();
    }
    ready_.Close();
    tasks_.Stop();
    // Drops the references still queued, so that the channel does not keep connections alive past
    // the clear below.
    while (ready_.TryReceive()) {
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& c : connections_) c->Shutdown();
      connections_.clear();
    }
    // Comes after the connections are released, because a transport's destructor posts to io_ and
    // waits for the handler to run.
    work_.reset();
    io_thread_.Stop();
  }

  Status Init() {
    auto certs = CertFactory::Create();
    if (!certs) return Fail(certs.error());
    certs_.emplace(std::move(*certs));
    auto key = NewCurveKeyPair();
    if (!key) return Fail(key.error());
    static_key_ = *key;
    if (options_.tls) {
      auto tls = MakeTestTls();
      if (!tls) return Fail(tls.error());
      ca_pem_ = tls->ca_pem;
      // The TLS context calls throw on failure; the catch turns that into a failed Status like
      // that of the other steps.
      try {
        tls_.emplace(net::ssl::context::tls_server);
        tls_->use_certificate_chain(net::buffer(tls->cert_pem));
        tls_->use_private_key(net::buffer(tls->key_pem), net::ssl::context::pem);
        // No session tickets: the client never resumes, and a ticket that
        // arrives while a test closes its connection has shown up as leaked
        // TLS session objects at exit.
        SSL_CTX_set_num_tickets(tls_->native_handle(), 0);
      } catch (const std::exception& e) {
        return Fail(Errorf("sim: TLS setup failed: %s", e.what()));
      }
    }
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the ones before it worked, so ec still holds the first failure when
    // it is reported.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("sim: cannot listen on 127.0.0.1:%d: %s", options_.port, ec.message()));
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    port_ = acceptor_.local_endpoint().port();
    io_thread_.Go("sim io", [this](const Context&) {
      // An exception thrown by a handler leaves run(), so the loop calls it again to serve the
      // remaining handlers. A normal return means that work_ was reset and nothing is left to do.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log_->Errorf("sim I/O handler failed: %s", e.what());
        }
      }
    });
    // From here on the acceptor is used on the I/O thread. Clients that connect before this runs
    // wait in the listen backlog.
    net::post(io_, [this] { AcceptNext(); });
    return Ok();
  }

  void AcceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        // A failed accept does not end the listening; a closed acceptor does.
        if (acceptor_.is_open()) AcceptNext();
        return;
      }
      StartConnection(std::move(socket));
      AcceptNext();
    });
  }

  void StartConnection(tcp::socket socket) {
    std::lock_guard<std::mutex> g(mu_);
    // The socket is closed by its destructor on return.
    if (stopping_) return;
    ConnectionSetup setup;
    // Ids start at 1, as the counter is raised before it is used.
    setup.id = ++next_id_;
    setup.refuse_status = upgrade_status_;
    setup.answer_hello = answer_hello_;
    setup.cert_fault = cert_fault_;
    // Without a set time, each connection uses the moment of its own start.
    setup.cert_time = cert_time_.value_or(std::chrono::system_clock::now());
    // Points into this Impl, and on_ready below captures it, whereas the settings above are
    // copies.
    setup.certs = &*certs_;
    setup.static_key = static_key_;
    setup.log = log_;
    setup.on_frame = frame_handler_;
    // Uses the non-blocking send, so that a connection is not held up when no one calls
    // NextConnection.
    setup.on_ready = [this](const std::shared_ptr<Connection>& c) { (void)ready_.TrySend(c); };
    auto conn = std::make_shared<Connection>(
        std::move(setup), NewServerTransport(io_, std::move(socket), tls_ ? &*tls_ : nullptr, options_.deflate));
    connections_.push_back(conn);
    // The task shares ownership, so the connection lives at least until Run returns.
    tasks_.Go("sim connection", [conn](const Context&) { conn->Run(); });
  }

  ServiceOptions options_;
  LoggerPtr log_;
  net::io_context io_;
  // Keeps io_.run() from returning while no handler is pending.
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Built from io_, so it has to be declared after it, which also destroys it first.
  tcp::acceptor acceptor_{io_};
  std::optional<net::ssl::context> tls_;
  std::string ca_pem_;
  std::optional<CertFactory> certs_;
  CurveKeyPair static_key_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  bool stopping_ = false;
  int next_id_ = 0;
  int upgrade_status_ = 0;
  bool answer_hello_ = true;
  CertFault cert_fault_ = CertFault::kNone;
  std::optional<std::chrono::system_clock::time_point> cert_time_;
  std::function<void(Connection&, Bytes)> frame_handler_;
  std::vector<std::shared_ptr<Connection>> connections_;
  Channel<std::shared_ptr<Connection>> ready_;
  TaskGroup tasks_;            // connection threads
  TaskGroup io_thread_{log_};  // stopped last
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

// On success the listener is already open, so port() and url() can be used as soon as this
// returns.
Result<std::unique_ptr<Service>> Service::Start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->Init(); !st) return Fail(st.error());
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

uint16_t Service::port() const { return impl_->port_; }

std::string Service::url() const {
  return Sprintf("%s://127.0.0.1:%d%s", impl_->options_.tls ? "wss" : "ws", impl_->port_, impl_->options_.path);
}

// Empty unless the service was started with TLS.
const std::string& Service::ca_pem() const { return impl_->ca_pem_; }
const Key32& Service::root_public() const { return impl_->certs_->root_public(); }
const Key32& Service::static_public() const { return impl_->static_key_.pub; }

void Service::SetCertFault(CertFault fault) {
  std::lock_guard<std::mutex> g(impl_->mu_);
  impl_->cert_fault_ = fault;
}

void Service::SetUpgradeStatus(int status) {
  std::lock_guard<std::mutex> g(impl_->mu_);
  impl_->upgrade_status_ = status;
}

void Service::SetAnswerHello(bool answer) {
  std::lock_guard<std::mutex> g(impl_->mu_);
  impl_->answer_hello_ = answer;
}

void Service::SetCertTime(std::optional<std::chrono::system_clock::time_point> t) {
  std::lock_guard<std::mutex> g(impl_->mu_);
  impl_->cert_time_ = t;
}

// Each connection takes its copy when it starts, so the handler has to be set before the client
// connects.
void Service::SetFrameHandler(std::function<void(Connection&, Bytes)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu_);
  impl_->frame_handler_ = std::move(handler);
}

Result<std::shared_ptr<Connection>> Service::NextConnection(const Context& ctx) { return impl_->ready_.Receive(ctx); }

// A copy, so the caller can walk it while connections are being added. Finished connections are
// still in it, since entries are removed only on destruction.
std::vector<std::shared_ptr<Connection>> Service::Connections() const {
  std::lock_guard<std::mutex> g(impl_->mu_);
  return impl_->connections_;
}

}  // namespace kestrel::sim
