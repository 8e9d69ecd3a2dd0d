/*
 * Keeps a mutex-guarded, append-only log of nodes that some threads fill while others query it or
 * block on it. Add appends and wakes the waiters, and the queries hand out copies, so no caller
 * holds a reference that a later append could invalidate. The timed WaitFor wraps the context one
 * and turns its failure into nullopt.
 */
#include "tests/service/node/transcript.h"

namespace kestrel::sim {

void Transcript::Add(TranscriptEntry entry) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(std::move(entry));
  cv_.notify_all();
}

std::vector<TranscriptEntry> Transcript::Entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

std::vector<TranscriptEntry> Transcript::Matching(Direction dir, const NodeMatch& match) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<TranscriptEntry> out;
  for (const auto& e : entries_) {
    if (e.direction == dir && match.Matches(e.node)) out.push_back(e);
  }
  return out;
}

Result<std::vector<TranscriptEntry>> Transcript::WaitFor(const Context& ctx, Direction dir, const NodeMatch& match,
                                                         size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  auto count = [&] {
    size_t c = 0;
    for (const auto& e : entries_) c += (e.direction == dir && match.Matches(e.node)) ? 1 : 0;
    return c;
  };
  // The count covers the whole log, so a match added before the call counts towards n, and the
  // result may hold more than n entries.
  auto st = ctx.Wait(lk, cv_, [&] { return count() >= n; });
  if (!st) return Fail(st.error());
  std::vector<TranscriptEntry> out;
  for (const auto& e : entries_) {
    if (e.direction == dir && match.Matches(e.node)) out.push_back(e);
  }
  return out;
}

std::optional<std::vector<TranscriptEntry>> Transcript::WaitFor(Direction dir, const NodeMatch& match, size_t n,
                                                                std::chrono::milliseconds limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = WaitFor(ctx, dir, match, n);
  cancel();
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace kestrel::sim
