// Length and waveform of a mono Ogg Opus voice note, decoded with libopusfile.
#pragma once

#include <array>
#include <cstdint>

#include "session/file_source.h"

namespace kestrel::session {

struct OpusInfo {
  int64_t length = -1;  // whole seconds; -1 when the stream is not mono Opus
  std::array<uint8_t, 64> waveform{};
};

// Each of the 64 waveform buckets holds its summed loudness as a share of the loudest bucket's, 0 to 100. The bucket of
// a sample is clamped to the last one and the bucket width is at least one sample, so short streams and remainders stay
// in range.
OpusInfo opusfile_get_info(const FileSource& src);

}  // namespace kestrel::session
