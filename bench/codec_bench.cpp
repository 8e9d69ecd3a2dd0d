// Node encoding and decoding for three shapes of stanza, each reported in
// bytes per second and as a ratio to memcpy of the same bytes in the same run
// ("x_memcpy"); the many-node shapes also report the time per node.
#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"

namespace kestrel::binary {
namespace {

// The generator starts from the same seed on each call, so equal lengths give equal bytes: runs
// stay comparable, and the 20 enc children of the message stanza carry identical content.
Bytes Random(size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// (a) a message stanza with 20 enc children of 200 bytes each.
Node MessageStanza() {
  Nodes encs;
  for (int i = 0; i < 20; ++i) {
    encs.push_back(
        Node{.Tag = "enc", .Attrs = {{"v", std::string("2")}, {"type", std::string("msg")}}, .Content = Random(200)});
  }
  // Each "to" node wraps its own copy of one enc, paired by index, with a user and a device number
  // that differ from its neighbours'.
  Nodes to;
  for (int i = 0; i < 20; ++i) {
    to.push_back(Node{.Tag = "to",
                      .Attrs = {{"jid", types::JID("1555000" + std::to_string(1000 + i), 0,
                                                   static_cast<uint16_t>(i + 1), 0, "s.whatsapp.net")}},
                      .Content = Nodes{encs[static_cast<size_t>(i)]}});
  }
  return Node{.Tag = "message",
              .Attrs = {{"id", std::string("3EB0C5A3F1E2D4B6A7C8")},
                        {"to", types::JID("120363025246125486", "g.us")},
                        {"type", std::string("text")}},
              .Content = Nodes{Node{.Tag = "participants", .Attrs = {}, .Content = std::move(to)}}};
}

// (b) one 1 MiB binary payload.
Node BigPayload() { return Node{.Tag = "enc", .Attrs = {{"v", std::string("2")}}, .Content = Random(1 << 20)}; }

// (c) a list of 5000 small nodes.
Node ManyNodes() {
  Nodes items;
  for (int i = 0; i < 5000; ++i) {
    items.push_back(Node{.Tag = "item", .Attrs = {{"id", std::to_string(i)}}, .Content = {}});
  }
  return Node{.Tag = "list", .Attrs = {}, .Content = std::move(items)};
}

// Counts the node itself plus its whole subtree. The message stanza gives 42 (message,
// participants, 20 "to", 20 "enc"), the list 5001.
size_t CountNodes(const Node& n) {
  size_t count = 1;
  for (const auto& c : n.GetChildren()) count += CountNodes(c);
  return count;
}

// Mean wall time of one call over a fixed number of rounds; rounds must be above zero, as it is
// the divisor.
template <class Fn>
double NanosPerOp(Fn&& fn, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

template <class Op>
void Run(benchmark::State& state, const Node& node, Op op) {
  // Encoded once before the timed loop: it is the input for Decode, and its size sets the byte
  // count in both directions.
  const Bytes payload = Marshal(node).value();
  Bytes copy(payload.size());
  auto copy_op = [&] {
    std::memcpy(copy.data(), payload.data(), payload.size());
    // Nothing reads the copy, so without these two calls the compiler could drop the memcpy and
    // the ratio would lose its base.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  };
  auto codec_op = [&] { op(node, payload); };
  for (auto _ : state) codec_op();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  const double nodes = static_cast<double>(CountNodes(node));
  // Payloads above 100000 bytes get fewer rounds to bound the run time. The much shorter copy gets
  // ten times as many: for the 1 MiB payload, 200 codec calls against 2000 copies.
  const int rounds = payload.size() > 100000 ? 200 : 2000;
  const double copy_ns = NanosPerOp(copy_op, rounds * 10);
  const double codec_ns = NanosPerOp(codec_op, rounds);
  state.counters["x_memcpy"] = copy_ns > 0 ? codec_ns / copy_ns : 0;
  // With a single node, as in the 1 MiB payload, this is the time of the whole operation.
  state.counters["ns_per_node"] = codec_ns / nodes;
}

void Encode(const Node& node, const Bytes&) {
  auto out = Marshal(node);
  benchmark::DoNotOptimize(out);
}

void Decode(const Node&, const Bytes& payload) {
  auto out = DecodePayload(payload);
  benchmark::DoNotOptimize(out);
}

void BM_EncodeMessageStanza(benchmark::State& s) { Run(s, MessageStanza(), Encode); }
void BM_DecodeMessageStanza(benchmark::State& s) {
  Run(s, MessageStanza(), Decode);
  s.counters["aim_ns_per_node"] = 150;
}
void BM_EncodeBinary1MiB(benchmark::State& s) { Run(s, BigPayload(), Encode); }
void BM_DecodeBinary1MiB(benchmark::State& s) { Run(s, BigPayload(), Decode); }
void BM_EncodeList5000(benchmark::State& s) { Run(s, ManyNodes(), Encode); }
void BM_DecodeList5000(benchmark::State& s) {
  Run(s, ManyNodes(), Decode);
  s.counters["aim_ns_per_node"] = 150;
}

// With no fixed iteration count the library may call each function several times while it settles
// on one, and each call repeats the setup and the ratio measurement in Run.
BENCHMARK(BM_EncodeMessageStanza);
BENCHMARK(BM_DecodeMessageStanza);
BENCHMARK(BM_EncodeBinary1MiB);
BENCHMARK(BM_DecodeBinary1MiB);
BENCHMARK(BM_EncodeList5000);
BENCHMARK(BM_DecodeList5000);

}  // namespace
}  // namespace kestrel::binary

BENCHMARK_MAIN();
