// Settings of one transport: where to connect, whom to trust and how long to
// wait. The defaults are the production values; the test profile replaces
// them with the local simulated service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrel::socket {

// Waits of the connection. Tests shorten them (or drive them with a manual
// clock) so that nothing waits real seconds.
struct Timing {
  std::chrono::nanoseconds handshake_wait = std::chrono::seconds(20);
  // DNS, TCP, TLS and the upgrade together, with or without a deadline of the caller.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_interval_min = std::chrono::seconds(20);
  std::chrono::nanoseconds keepalive_interval_max = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_response_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds keepalive_max_fail_time = std::chrono::seconds(180);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(75);
  std::chrono::nanoseconds reconnect_step = std::chrono::seconds(2);
  std::chrono::nanoseconds handler_queue_wait = std::chrono::seconds(5);
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Opens a TCP connection to host:port some other way (a proxy tunnel) and
// returns its connected descriptor; the transport owns it from then on.
using DialTCPFunc = std::function<Result<int>(const Context& ctx, const std::string& host, uint16_t port)>;

struct TransportOptions {
  std::string url;             // empty: the production endpoint
  std::string origin;          // empty: the production origin
  Bytes root_key;              // empty: the production root key
  std::string media_base_url;  // empty: the production media host
  std::string extra_ca_pem;    // one more trust anchor for wss://; verification stays on
  Timing timing;
  ClockPtr clock;        // null: the real clock
  DialTCPFunc dial_tcp;  // null: a direct connection
};

// Fills every empty field with its production value.
Result<TransportOptions> WithDefaults(TransportOptions opts);

}  // namespace kestrel::socket
