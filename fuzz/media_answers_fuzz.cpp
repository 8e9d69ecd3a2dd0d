// The media connection answer (hosts, token, lifetimes) as a node, and the
// Retry-After value of a media host's answer as text, from the same bytes.
// Nothing may crash or hang, and a wait is never negative or beyond a day.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"
#include "fuzz/fuzz_seeds.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/media/http_fetch.h"
#include "protocol/media/media_conn.h"

namespace {

using namespace kestrel;
using binary::Node;
using binary::Nodes;

void Check(bool ok) {
  if (!ok) std::abort();
}

fuzzseeds::Seeds MakeSeeds() {
  const Node answer{"iq",
                    {{"type", std::string("result")}, {"id", std::string("m-1")}},
                    Nodes{Node{"media_conn",
                               {{"auth", std::string("token")}, {"ttl", std::string("300")},
                                {"auth_ttl", std::string("21600")}, {"max_buckets", std::string("12")}},
                               Nodes{Node{"host", {{"hostname", std::string("mmg.whatsapp.net")}}, {}},
                                     Node{"host", {{"hostname", std::string("127.0.0.1:4443")}}, {}}}}}};
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  return {{"media-conn", fuzzseeds::Encoded(answer)},
          {"retry-seconds", text("120")},
          {"retry-date", text("Mon, 01 Jan 2024 00:00:00 GMT")}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LoggerPtr log = NewNoopLogger();
  const auto now = std::chrono::system_clock::now();
  if (auto node = binary::Unmarshal(ByteView(data, size))) {
    if (auto conn = media::ParseMediaConn(*node, Clock::time_point{}, *log)) (void)conn->Expiry();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wait = media::ParseRetryAfter(text, now)) Check(*wait >= std::chrono::seconds(0) && *wait <= std::chrono::hours(24));
  return 0;
}
