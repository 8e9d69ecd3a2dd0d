/*
 * Lets libopusfile read a FileSource through callbacks that share the position in Stream, then
 * decodes the voice note once from start to end. The total sample count gives the length and the
 * bucket width; the absolute sample values are summed per bucket and scaled at the end. The early
 * returns leave length at -1 and the waveform at zero.
 */
#include "session/opus_info.h"

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace kestrel::session {
namespace {

struct Stream {
  const FileSource* src;
  int64_t pos = 0;
};

int Read(void* user, unsigned char* ptr, int n) {
  auto* s = static_cast<Stream*>(user);
  if (n <= 0) return 0;
  auto got = s->src->ReadAt(static_cast<uint64_t>(s->pos), ptr, static_cast<size_t>(n));
  if (!got) return -1;
  s->pos += static_cast<int64_t>(*got);
  return static_cast<int>(*got);
}

int Seek(void* user, opus_int64 offset, int whence) {
  auto* s = static_cast<Stream*>(user);
  const auto size = static_cast<int64_t>(s->src->Size());
  int64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = size;
  // Tested before adding, because base + offset could overflow.
  if (offset < -base || offset > INT64_MAX - base) return -1;
  const int64_t to = base + offset;
  if (to < 0) return -1;
  s->pos = to;
  return 0;
}

opus_int64 Tell(void* user) { return static_cast<Stream*>(user)->pos; }

constexpr int kMaxHoles = 1000;

struct OpusFileDeleter {
  void operator()(OggOpusFile* f) const { op_free(f); }
};

}  // namespace

OpusInfo opusfile_get_info(const FileSource& src) {
  OpusInfo info;
  Stream stream{&src};
  // No close callback: the source belongs to the caller.
  const OpusFileCallbacks callbacks{&Read, &Seek, &Tell, nullptr};
  int err = 0;
  std::unique_ptr<OggOpusFile, OpusFileDeleter> of(op_open_callbacks(&stream, &callbacks, nullptr, 0, &err));
  if (!of || op_channel_count(of.get(), -1) != 1) return info;
  const opus_int64 total = op_pcm_total(of.get(), -1);
  if (total < 0) return info;
  // Decoded Opus always has 48000 samples a second, so 120000 samples give 2 seconds.
  info.length = total / 48000;

  std::array<double, 64> buckets{};
  const int64_t width = std::max<int64_t>(1, total / 64);
  std::vector<float> pcm(5760);
  int64_t i = 0;
  int holes = 0;
  for (;;) {
    const int n = op_read_float(of.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    // A gap in the stream; the samples after it still count, but a stream of nothing else ends here.
    if (n == OP_HOLE && ++holes < kMaxHoles) continue;
    if (n <= 0) break;
    for (int k = 0; k < n; k++, i++) {
      const float v = pcm[static_cast<size_t>(k)];
      // For 100000 samples width is 1562, and sample 99999 would fall into bucket 64, hence the
      // clamp to 63. One NaN would spoil the whole sum, so such values add nothing.
      buckets[static_cast<size_t>(std::min<int64_t>(63, i / width))] += std::isfinite(v) ? std::fabs(v) : 0.0;
    }
  }
  const double loudest = *std::max_element(buckets.begin(), buckets.end());
  // Silence keeps its zeros and avoids a division by zero.
  if (loudest > 0) {
    for (size_t b = 0; b < buckets.size(); b++) {
      info.waveform[b] = static_cast<uint8_t>(std::clamp(buckets[b] / loudest * 100.0, 0.0, 100.0));
    }
  }
  return info;
}

}  // namespace kestrel::session
