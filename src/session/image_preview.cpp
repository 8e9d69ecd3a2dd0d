/*
 * Feeds a picture piece by piece into a gdk-pixbuf loader and re-encodes the result as JPEG. While
 * the loader parses the header, a callback records the true size and asks for a smaller decode, so
 * the reported dimensions come from the callback and the pixels from the loader.
 */
#include "session/image_preview.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <vector>

namespace kestrel::session {
namespace {

// Larger pictures are sent without a preview rather than fed whole to a decoder.
constexpr uint64_t kMaxPreviewSource = 64u << 20;

struct Sizes {
  int width = 0;
  int height = 0;
};

// Runs inside a loader write or close, once the dimensions are known and before pixels are
// decoded. A 4000x3000 picture is decoded at 100x75; for 5000x20 the height would round to 0, so
// it is raised to 1.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer user) {
  auto* sizes = static_cast<Sizes*>(user);
  sizes->width = width;
  sizes->height = height;
  const int side = std::max(width, height);
  if (side > kPreviewSide) {
    gdk_pixbuf_loader_set_size(loader, std::max(1, width * kPreviewSide / side),
                               std::max(1, height * kPreviewSide / side));
  }
}

}  // namespace

std::optional<ImagePreview> image_preview(const FileSource& src) {
  if (src.Size() > kMaxPreviewSource) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Sizes sizes;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(&OnSizePrepared), &sizes);
  std::vector<uint8_t> piece(64 * 1024);
  bool ok = true;
  for (uint64_t at = 0; ok && at < src.Size();) {
    auto got = src.ReadAt(at, piece.data(), piece.size());
    if (!got || *got == 0) {
      ok = false;
      break;
    }
    ok = gdk_pixbuf_loader_write(loader, piece.data(), *got, nullptr) != FALSE;
    at += *got;
  }
  // Close runs first in the expression because a loader must be closed before its last reference
  // goes, even after a failed read.
  ok = gdk_pixbuf_loader_close(loader, nullptr) != FALSE && ok;
  std::optional<ImagePreview> out;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && sizes.width > 0 && sizes.height > 0) {
    out.emplace();
    out->width = static_cast<uint32_t>(sizes.width);
    out->height = static_cast<uint32_t>(sizes.height);
    // JPEG has no alpha: flatten onto white first.
    GdkPixbuf* flat =
        gdk_pixbuf_get_has_alpha(pixbuf)
            ? gdk_pixbuf_composite_color_simple(pixbuf, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                                                GDK_INTERP_BILINEAR, 255, 8, 0xFFFFFF, 0xFFFFFF)
            : GDK_PIXBUF(g_object_ref(pixbuf));
    gchar* buf = nullptr;
    gsize len = 0;
    // If encoding fails, the dimensions are still returned, with an empty jpeg.
    if (flat != nullptr && gdk_pixbuf_save_to_buffer(flat, &buf, &len, "jpeg", nullptr, "quality", "75", nullptr)) {
      out->jpeg.assign(buf, len);
      g_free(buf);
    }
    if (flat != nullptr) g_object_unref(flat);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace kestrel::session
