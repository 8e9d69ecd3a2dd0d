#include "session/check_mp4.h"

#include <array>
#include <cstring>

#include "base/format.h"

namespace kestrel::session {
namespace {

constexpr int kMaxDepth = 8;
constexpr int kMaxBoxes = 10000;

struct Box {
  std::array<char, 4> type{};
  uint64_t payload = 0;  // offset of the content
  uint64_t end = 0;
  bool Is(const char* t) const { return std::memcmp(type.data(), t, 4) == 0; }
};

uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
uint64_t Be64(const uint8_t* b) { return (uint64_t{Be32(b)} << 32) | Be32(b + 4); }

class Reader {
 public:
  explicit Reader(const FileSource& src) : src_(src) {}

  Status Read(uint64_t at, uint8_t* buf, size_t n) {
    auto got = src_.ReadAt(at, buf, n);
    if (!got) return Fail(got.error());
    if (*got != n) return Fail(Errorf("unexpected end of file at offset %d", at));
    return Ok();
  }

  // The boxes between begin and end, each handed to fn in order.
  template <class F>
  Status Walk(uint64_t begin, uint64_t end, int depth, F&& fn) {
    if (depth > kMaxDepth) return Fail(Error::New("boxes are nested too deeply"));
    uint64_t at = begin;
    while (at < end) {
      if (++boxes_ > kMaxBoxes) return Fail(Error::New("too many boxes"));
      if (end - at < 8) return Fail(Errorf("truncated box header at offset %d", at));
      uint8_t head[16];
      if (auto st = Read(at, head, 8); !st) return st;
      Box box;
      std::memcpy(box.type.data(), head + 4, 4);
      uint64_t size = Be32(head);
      uint64_t header = 8;
      if (size == 1) {
        if (end - at < 16) return Fail(Errorf("truncated box header at offset %d", at));
        if (auto st = Read(at + 8, head + 8, 8); !st) return st;
        size = Be64(head + 8);
        header = 16;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < header || size > end - at) {
        return Fail(Errorf("box %q at offset %d has an invalid size %d", std::string(box.type.data(), 4), at, size));
      }
      box.payload = at + header;
      box.end = at + size;
      if (auto st = fn(box, depth); !st) return st;
      at = box.end;
    }
    return Ok();
  }

 private:
  const FileSource& src_;
  int boxes_ = 0;
};

struct Walker {
  Reader& r;
  Mp4Info& info;

  Status Movie(const Box& moov, int depth) {
    return r.Walk(moov.payload, moov.end, depth + 1, [&](const Box& b, int d) -> Status {
      if (b.Is("mvex")) info.fragmented = true;
      if (b.Is("mvhd")) return MovieHeader(b);
      if (!b.Is("trak")) return Ok();
      if (++info.tracks != 1) return Ok();
      return Track(b, d);
    });
  }

  Status MovieHeader(const Box& b) {
    uint8_t h[32] = {0};
    const uint64_t n = std::min<uint64_t>(sizeof h, b.end - b.payload);
    if (auto st = r.Read(b.payload, h, n); !st) return st;
    uint64_t scale = 0, duration = 0;
    if (h[0] == 1 && n >= 32) {
      scale = Be32(h + 20);
      duration = Be64(h + 24);
    } else if (h[0] == 0 && n >= 20) {
      scale = Be32(h + 12);
      duration = Be32(h + 16);
    }
    if (scale != 0) info.seconds = static_cast<uint32_t>(std::min<uint64_t>(duration / scale, UINT32_MAX));
    return Ok();
  }

  Status TrackHeader(const Box& b) {
    uint8_t h[96] = {0};
    const uint64_t n = std::min<uint64_t>(sizeof h, b.end - b.payload);
    if (auto st = r.Read(b.payload, h, n); !st) return st;
    const size_t at = h[0] == 1 ? 88 : 76;
    if (n >= at + 8) {
      info.width = Be32(h + at) >> 16;
      info.height = Be32(h + at + 4) >> 16;
    }
    return Ok();
  }

  // The first track: its header and its sample description.
  Status Track(const Box& trak, int depth) {
    return r.Walk(trak.payload, trak.end, depth + 1, [&](const Box& b, int d) -> Status {
      if (b.Is("tkhd")) return TrackHeader(b);
      if (!b.Is("mdia")) return Ok();
      return r.Walk(b.payload, b.end, d + 1, [&](const Box& m, int dm) -> Status {
        if (!m.Is("minf")) return Ok();
        return r.Walk(m.payload, m.end, dm + 1, [&](const Box& s, int ds) -> Status {
          if (!s.Is("stbl")) return Ok();
          return r.Walk(s.payload, s.end, ds + 1, [&](const Box& t, int dt) -> Status {
            if (!t.Is("stsd")) return Ok();
            return SampleDescription(t, dt);
          });
        });
      });
    });
  }

  Status SampleDescription(const Box& stsd, int depth) {
    // A full box: version and flags, then the entry count, then the entries as boxes.
    if (stsd.end - stsd.payload < 8) return Fail(Error::New("truncated sample description"));
    return r.Walk(stsd.payload + 8, stsd.end, depth + 1, [&](const Box& e, int) -> Status {
      if (e.Is("avc1")) info.first_track_avc1 = true;
      return Ok();
    });
  }
};

}  // namespace

Result<Mp4Info> read_mp4_boxes(const FileSource& src) {
  Mp4Info info;
  Reader r(src);
  Walker w{r, info};
  auto st = r.Walk(0, src.Size(), 0, [&](const Box& b, int depth) -> Status {
    if (b.Is("ftyp")) {
      uint8_t brand[4];
      if (b.end - b.payload < 4) return Fail(Error::New("truncated file type box"));
      if (auto s = r.Read(b.payload, brand, 4); !s) return s;
      info.major_brand.assign(reinterpret_cast<const char*>(brand), 4);
    } else if (b.Is("moof")) {
      info.fragmented = true;
    } else if (b.Is("moov") && !info.has_movie) {
      info.has_movie = true;
      return w.Movie(b, depth);
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return info;
}

Status check_mp4(const FileSource& src, Mp4Info* out) {
  auto info = read_mp4_boxes(src);
  if (!info) return Fail(Errorf("An mp4 video file was provided, but it could not be analyzed: %v.", info.error()));
  if (out != nullptr) *out = *info;
  if ((info->major_brand != "mp42" && info->major_brand != "isom") || !info->has_movie || info->fragmented) {
    return Fail(Error::New(
        "An mp4 video file was provided, but it has not the correct container. Need brand: mp42, version: 0, "
        "fragmented: false."));
  }
  if (info->tracks < 1 || info->tracks > 2 || !info->first_track_avc1) {
    return Fail(Errorf(
        "An mp42 video file was provided, but it has not the correct format. First track avc1 (aka. h264) video: %v "
        "Second track mp4a (aka. aac) audio (optional): %v",
        false, true));
  }
  return Ok();
}

}  // namespace kestrel::session
