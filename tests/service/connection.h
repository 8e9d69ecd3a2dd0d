// One client connection as the service sees it: the upgrade, the handshake,
// the checks of what the client sent, and the encrypted frames both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "tests/service/cert_factory.h"
#include "tests/service/payload_checks.h"
#include "tests/service/server_transport.h"

namespace kestrel::sim {

class Connection;

// Settings a connection takes from the service when it starts.
struct ConnectionSetup {
  int id = 0;
  int refuse_status = 0;  // answer the upgrade with this HTTP status instead
  bool answer_hello = true;
  CertFault cert_fault = CertFault::kNone;
  std::chrono::system_clock::time_point cert_time;
  const CertFactory* certs = nullptr;
  CurveKeyPair static_key;
  LoggerPtr log;
  // Called on the connection's thread for each decrypted frame from the client.
  std::function<void(Connection&, Bytes)> on_frame;
  // Called once the connection has finished its handshake or ended before it.
  std::function<void(const std::shared_ptr<Connection>&)> on_ready;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kStarting, kRefused, kFailed, kEstablished, kClosed };

  Connection(ConnectionSetup setup, std::unique_ptr<ServerTransport> transport);
  ~Connection();

  // Runs the connection to its end (on a thread of the service).
  void Run();

  int id() const { return setup_.id; }
  State state() const { return state_.load(); }
  UpgradeRequest upgrade() const;
  PayloadReport payload() const;
  Key32 client_static() const;
  // Everything the service found wrong in what the client sent, in words.
  std::vector<std::string> Problems() const;
  // Whether each binary message from the client began with the connection header.
  std::vector<bool> MessagesWithHeader() const;

  // Encrypts and sends one frame, applying the queued faults.
  Status SendFrame(ByteView plaintext);
  // Sends a WebSocket message as it is.
  void SendRaw(Bytes message, bool binary);
  // A decrypted frame from the client (when no frame handler is set).
  Result<Bytes> ReceiveFrame(const Context& ctx);
  void Close();
  // Drops the transport once Run has returned; the service calls it while its
  // I/O thread still runs. Later sends fail.
  void Shutdown();
  // Waits until Run has returned.
  Status WaitClosed(const Context& ctx);

  // Faults for the next frames sent.
  void SplitNextFrame(std::vector<size_t> cuts);  // cut points in the framed bytes (length included)
  void CoalesceNextFrames();                      // the next two frames go in one message
  void CorruptNextFrame();
  void CompressNextFrame();  // zlib, with the compressed flag in the first byte

 private:
  Result<Bytes> NextClientFrame();
  void AddProblem(std::string text);
  void Serve();

  ConnectionSetup setup_;
  std::unique_ptr<ServerTransport> transport_;
  std::atomic<State> state_{State::kStarting};
  mutable std::mutex mu_;
  UpgradeRequest upgrade_;
  PayloadReport payload_;
  Key32 client_static_{};
  std::vector<std::string> problems_;
  std::vector<bool> messages_with_header_;
  // Reassembly of the client's stream (connection thread only).
  Bytes stream_;
  std::vector<Bytes> pending_frames_;
  bool first_message_ = true;
  // Transport keys and counters.
  std::mutex send_mu_;
  Key32 read_key_{};
  Key32 write_key_{};
  uint32_t read_counter_ = 0;
  uint32_t write_counter_ = 0;  // under send_mu_
  std::vector<size_t> split_;   // under send_mu_
  bool coalesce_ = false;
  std::optional<Bytes> coalesced_;
  bool corrupt_ = false;
  bool compress_ = false;
  Channel<Bytes> received_{4096};
  Event closed_;
};

}  // namespace kestrel::sim
