/*
 * Draws a QR code as black squares on a white image and returns it as PNG bytes. The size is
 * settled first, then EncodeQR's modules are scaled up by a whole number, and gdk-pixbuf writes
 * the file into memory. Errors from any of these steps go back to the caller.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "base/format.h"
#include "session/qr_code.h"
#include "session/qr_terminal.h"

namespace kestrel::session {

namespace {

constexpr int kQuietZone = 4;
// Far beyond any dialog; keeps a mistyped setting from asking for gigabytes.
constexpr int kMaxPngSize = 8192;

struct UnrefPixbuf {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
struct FreeGError {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

Result<Bytes> RenderQRPng(std::string_view text, int size) {
  if (size > kMaxPngSize) return Fail(Errorf("qr code: image size %d is larger than %d", size, kMaxPngSize));
  auto qr = EncodeQR(text, QRLevel::kM);
  if (!qr) return Fail(qr.error());
  const int modules = qr->width + 2 * kQuietZone;
  // Raises a small, zero or negative size to one pixel per module, which also keeps scale from
  // being 0 in the divisions below.
  if (size < modules) size = modules;
  const int scale = size / modules;
  // Centres the code: 21 modules plus margins make 29, so size 100 gives scale 3, 87 pixels used
  // and offset 6.
  const int offset = (size - modules * scale) / 2;

  std::unique_ptr<GdkPixbuf, UnrefPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size));
  if (!pixbuf) return Fail(Error::New("qr code: cannot allocate the image"));
  gdk_pixbuf_fill(pixbuf.get(), 0xffffffffu);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  // Rows may be padded, so the stride can exceed size times channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  for (int py = 0; py < size; ++py) {
    const int my = (py - offset) / scale - kQuietZone;
    if (py < offset) continue;
    guchar* row = pixels + static_cast<size_t>(py) * static_cast<size_t>(stride);
    for (int px = offset; px < size; ++px) {
      const int mx = (px - offset) / scale - kQuietZone;
      // Margin and leftover pixels map outside the matrix, where Dark is false, and stay white.
      if (!qr->Dark(mx, my)) continue;
      guchar* p = row + static_cast<size_t>(px) * static_cast<size_t>(channels);
      p[0] = p[1] = p[2] = 0;
    }
  }

  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", &error, nullptr)) {
    std::unique_ptr<GError, FreeGError> owned(error);
    return Fail(Errorf("qr code: cannot write PNG: %s", owned ? owned->message : "unknown error"));
  }
  // Takes over the GLib buffer so that it is freed after the copy below.
  std::unique_ptr<gchar, GFree> owned(buffer);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  return Bytes(bytes, bytes + length);
}

}  // namespace kestrel::session
