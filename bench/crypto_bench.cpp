// AES-256-GCM sealing of 64 KiB, reported as a ratio to copying the same bytes
// with memcpy in the same run ("x_memcpy" counter).
#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>

#include "base/crypto.h"

namespace kestrel::crypto {
namespace {

constexpr size_t kSize = 64 * 1024;

struct Fixture {
  Bytes key = RandomBytes(32).value();
  Bytes iv = RandomBytes(12).value();
  Bytes aad = RandomBytes(16).value();
  Bytes plaintext = RandomBytes(kSize).value();
  Bytes copy = Bytes(kSize);
};

void Seal(Fixture& f) {
  auto sealed = AesGcmSeal(f.key, f.iv, f.plaintext, f.aad);
  benchmark::DoNotOptimize(sealed);
}

void Copy(Fixture& f) {
  std::memcpy(f.copy.data(), f.plaintext.data(), kSize);
  benchmark::DoNotOptimize(f.copy.data());
  benchmark::ClobberMemory();
}

template <class Fn>
double NanosPerOp(Fn&& fn, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

void BM_Memcpy64K(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) Copy(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memcpy64K);

void BM_AesGcmSeal64K(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) Seal(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  // Both costs measured back to back here, so the ratio holds on any machine.
  constexpr int kRounds = 2000;
  const double copy_ns = NanosPerOp([&] { Copy(f); }, kRounds);
  const double seal_ns = NanosPerOp([&] { Seal(f); }, kRounds);
  state.counters["x_memcpy"] = copy_ns > 0 ? seal_ns / copy_ns : 0;
}
BENCHMARK(BM_AesGcmSeal64K);

}  // namespace
}  // namespace kestrel::crypto

BENCHMARK_MAIN();
