// What the store benchmarks of both engines share: the work they do and the
// loop that times the store against raw statements for the same work.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "base/context.h"
#include "store/store_types.h"

namespace kestrel::store::bench {

inline constexpr int kCount = 10000;
inline constexpr size_t kContactBatch = 300;

using Clock = std::chrono::steady_clock;

// kCount sessions of 400 bytes each.
inline std::map<std::string, Bytes> Sessions() {
  std::map<std::string, Bytes> out;
  for (int i = 0; i < kCount; i++) {
    Bytes session(400);
    for (size_t j = 0; j < session.size(); j++) session[j] = static_cast<uint8_t>(i * 31 + j);
    out.emplace(std::to_string(100000 + i) + ":0", std::move(session));
  }
  return out;
}

inline std::vector<ContactEntry> Contacts() {
  std::vector<ContactEntry> contacts;
  for (int i = 0; i < kCount; i++) {
    contacts.push_back({*types::ParseJID(std::to_string(200000 + i) + "@s.whatsapp.net"), "First " + std::to_string(i),
                        "Full Name " + std::to_string(i)});
  }
  return contacts;
}

// The raw multi-row contact insert for n rows, with our_jid shared as the
// first parameter; marker is the engine's placeholder sign ('?' or '$').
inline std::string RawContactsInsert(size_t n, char marker) {
  auto p = [&](size_t i) { return std::string(1, marker) + std::to_string(i); };
  std::string q = "INSERT INTO kestrel_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) q += ",";
    size_t base = 2 + 3 * i;
    q += "(" + p(1) + ", " + p(base) + ", " + p(base + 1) + ", " + p(base + 2) + ")";
  }
  return q + " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times raw() and then the store's work() in each iteration; the store's time is the iteration time.
template <class Raw, class Work>
void RunAgainstRaw(benchmark::State& state, Raw raw_fn, Work work) {
  double store = 0, raw = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    raw_fn();
    auto t1 = Clock::now();
    work();
    auto t2 = Clock::now();
    raw += Seconds(t1 - t0);
    store += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t2 - t1));
  }
  state.counters["x_raw"] = store / raw;
}

// The three measurements. B is an engine's benchmark fixture with the store's
// `device`; RawPutSessions, RawGetSessions and RawPutContacts (found by
// argument lookup) do the same work with the engine's own library.
template <class B>
void PutSessionsAgainstRaw(benchmark::State& state, B& b) {
  auto sessions = Sessions();
  RunAgainstRaw(
      state, [&] { RawPutSessions(b, sessions); },
      [&] {
        auto st = b.device->Sessions->PutManySessions(Context(), sessions);
        if (!st) state.SkipWithError(st.error().Message().c_str());
      });
}

template <class B>
void GetSessionsAgainstRaw(benchmark::State& state, B& b) {
  auto sessions = Sessions();
  RawPutSessions(b, sessions);
  (void)b.device->Sessions->PutManySessions(Context(), sessions);
  RunAgainstRaw(
      state, [&] { benchmark::DoNotOptimize(RawGetSessions(b, sessions)); },
      [&] {
        size_t total = 0;
        for (const auto& [addr, s] : sessions) {
          auto got = b.device->Sessions->GetSession(Context(), addr);
          if (got) total += got->size();
        }
        benchmark::DoNotOptimize(total);
      });
}

template <class B>
void PutContactsAgainstRaw(benchmark::State& state, B& b) {
  auto contacts = Contacts();
  RunAgainstRaw(
      state, [&] { RawPutContacts(b, contacts); },
      [&] {
        auto st = b.device->Contacts->PutAllContactNames(Context(), contacts);
        if (!st) state.SkipWithError(st.error().Message().c_str());
      });
}

}  // namespace kestrel::store::bench
