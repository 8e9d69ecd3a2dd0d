#include "media_fixtures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <opus/opusenc.h>

#include <cmath>
#include <cstring>

namespace kestrel::testing {
namespace {

void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Text(Bytes& b, const char* t) { b.insert(b.end(), t, t + std::strlen(t)); }

Bytes Riff(const char* chunk, const Bytes& body) {
  Bytes b;
  Text(b, "RIFF");
  Le(b, static_cast<uint32_t>(4 + 8 + body.size()), 4);
  Text(b, "WEBP");
  Text(b, chunk);
  Le(b, static_cast<uint32_t>(body.size()), 4);
  b.insert(b.end(), body.begin(), body.end());
  while (b.size() < 40) b.push_back(0);
  return b;
}

}  // namespace

Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes b;
  Be32(b, static_cast<uint32_t>(8 + payload.size()));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Picture(const std::string& format, int w, int h) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<guchar>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
    }
  }
  gchar* buf = nullptr;
  gsize len = 0;
  Bytes out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, format.c_str(), nullptr, nullptr)) {
    out.assign(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
    g_free(buf);
  }
  g_object_unref(pixbuf);
  return out;
}

Bytes OggOpus(int channels, double seconds) {
  Bytes out;
  OpusEncCallbacks callbacks{[](void* user, const unsigned char* ptr, opus_int32 len) {
                               auto* o = static_cast<Bytes*>(user);
                               o->insert(o->end(), ptr, ptr + len);
                               return 0;
                             },
                             [](void*) { return 0; }};
  OggOpusComments* comments = ope_comments_create();
  int err = 0;
  OggOpusEnc* enc = ope_encoder_create_callbacks(&callbacks, &out, comments, 48000, channels, 0, &err);
  if (enc == nullptr) {
    ope_comments_destroy(comments);
    return {};
  }
  const int total = static_cast<int>(seconds * 48000);
  std::vector<opus_int16> pcm(static_cast<size_t>(total * channels));
  for (int i = 0; i < total; i++) {
    const double loud = 20000.0 * i / total;
    for (int c = 0; c < channels; c++) {
      pcm[static_cast<size_t>(i * channels + c)] = static_cast<opus_int16>(loud * std::sin(i * 2 * M_PI * 440 / 48000));
    }
  }
  ope_encoder_write(enc, pcm.data(), total);
  ope_encoder_drain(enc);
  ope_encoder_destroy(enc);
  ope_comments_destroy(comments);
  return out;
}

Bytes WebpLossy(uint16_t w, uint16_t h) {
  Bytes body = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A};  // frame tag, then the start code
  Le(body, w, 2);
  Le(body, h, 2);
  return Riff("VP8 ", body);
}

Bytes WebpLossless(uint32_t w, uint32_t h) {
  Bytes body = {0x2F};
  Le(body, (w - 1) | ((h - 1) << 14), 4);
  return Riff("VP8L", body);
}

Bytes WebpExtended(uint32_t w, uint32_t h, bool animated) {
  Bytes body = {static_cast<uint8_t>(animated ? 0x02 : 0x00), 0, 0, 0};
  Le(body, w - 1, 3);
  Le(body, h - 1, 3);
  return Riff("VP8X", body);
}

Bytes Mp4(const Mp4Shape& s) {
  Bytes ftyp;
  Text(ftyp, s.brand.c_str());
  Be32(ftyp, 0);
  Text(ftyp, "isomavc1mp41");
  Bytes mvhd(100, 0);
  mvhd[14] = 0x03;
  mvhd[15] = 0xE8;  // time scale 1000
  const uint32_t duration = s.seconds * 1000;
  for (int i = 0; i < 4; i++) mvhd[static_cast<size_t>(16 + i)] = static_cast<uint8_t>(duration >> (24 - 8 * i));
  Bytes moov = Box("mvhd", mvhd);
  for (int t = 0; t < s.tracks; t++) {
    Bytes tkhd(84, 0);
    const uint32_t w = t == 0 ? s.width << 16 : 0, h = t == 0 ? s.height << 16 : 0;
    for (int i = 0; i < 4; i++) {
      tkhd[static_cast<size_t>(76 + i)] = static_cast<uint8_t>(w >> (24 - 8 * i));
      tkhd[static_cast<size_t>(80 + i)] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    Bytes stsd;
    Be32(stsd, 0);
    Be32(stsd, 1);
    const Bytes entry = Box(t == 0 ? s.first_codec : "mp4a", Bytes(78, 0));
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    const Bytes stbl = Box("stbl", Box("stsd", stsd));
    const Bytes mdia = Box("mdia", Box("minf", stbl));
    Bytes trak = Box("tkhd", tkhd);
    trak.insert(trak.end(), mdia.begin(), mdia.end());
    const Bytes box = Box("trak", trak);
    moov.insert(moov.end(), box.begin(), box.end());
  }
  if (s.fragmented) {
    const Bytes mvex = Box("mvex", Box("trex", Bytes(24, 0)));
    moov.insert(moov.end(), mvex.begin(), mvex.end());
  }
  Bytes out = Box("ftyp", ftyp);
  const Bytes movie = Box("moov", moov);
  out.insert(out.end(), movie.begin(), movie.end());
  if (s.media_bytes > 0) {
    Bytes mdat(s.media_bytes);
    for (size_t i = 0; i < mdat.size(); i++) mdat[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes box = Box("mdat", mdat);
    out.insert(out.end(), box.begin(), box.end());
  }
  return out;
}

}  // namespace kestrel::testing
