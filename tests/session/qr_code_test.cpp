#include <gdk-pixbuf/gdk-pixbuf.h>
#include <qrencode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/qr_terminal.h"

namespace kestrel::session {
namespace {

constexpr char kRef[] = "2@Xk3mZl0uYQeRrQw8jH1Ww==,GVQkYl4iO2wN3r4sN0xXzQJk8gkgDqtHX2s=,kq1j3O4Ex7g=,Ak2l3m4n5o6p";

// The modules of libqrencode's code for the text, read straight from the library.
std::vector<std::vector<bool>> Modules(const char* text, QRecLevel level) {
  QRcode* code = QRcode_encodeString8bit(text, 0, level);
  EXPECT_NE(code, nullptr);
  std::vector<std::vector<bool>> rows(code->width, std::vector<bool>(code->width));
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) rows[y][x] = code->data[y * code->width + x] & 1;
  }
  QRcode_free(code);
  return rows;
}

// Splits a line of the text QR into its characters (each one a UTF-8 block or a blank).
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < line.size();) {
    const size_t n = static_cast<unsigned char>(line[i]) < 0x80 ? 1 : 3;
    cells.push_back(line.substr(i, n));
    i += n;
  }
  return cells;
}

TEST(QRTerminalTest, DrawsEveryModulePairAsTheRightHalfBlock) {
  auto text = RenderQRTerminal(kRef);
  ASSERT_TRUE(text) << text.error().Message();
  const auto modules = Modules(kRef, QR_ECLEVEL_L);
  const int w = static_cast<int>(modules.size());
  ASSERT_EQ(w % 2, 1);  // the last text line has a light lower half

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  EXPECT_EQ(start, text->size());  // every line ends with a newline
  ASSERT_EQ(static_cast<int>(lines.size()), 2 + (w + 1) / 2 + 2);

  std::string border;
  for (int i = 0; i < w + 8; ++i) border += "█";
  EXPECT_EQ(lines[0], border);
  EXPECT_EQ(lines[1], border);
  EXPECT_EQ(lines[lines.size() - 2], border);
  EXPECT_EQ(lines.back(), border);

  for (int row = 0; row < (w + 1) / 2; ++row) {
    const auto cells = Cells(lines[2 + row]);
    ASSERT_EQ(static_cast<int>(cells.size()), w + 8) << "line " << row;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(cells[i], "█");
      EXPECT_EQ(cells[w + 4 + i], "█");
    }
    for (int x = 0; x < w; ++x) {
      const bool upper = modules[2 * row][x];
      const bool lower = 2 * row + 1 < w && modules[2 * row + 1][x];
      const char* want = upper && lower ? " " : upper ? "▄" : lower ? "▀" : "█";
      EXPECT_EQ(cells[4 + x], want) << "row " << row << " column " << x;
    }
  }
}

TEST(QRTerminalTest, SmallestCodeGolden) {
  // Version 1 at level L: 21 modules, 11 code lines between two border lines above and below.
  auto text = RenderQRTerminal("1");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 15);
  // The finder pattern's dark top row over the light row below draws "▄" along 7 columns.
  EXPECT_TRUE(text->find("████▄▄▄▄▄▄▄") != std::string::npos);
}

TEST(QRTerminalTest, TooLongTextFails) { EXPECT_FALSE(RenderQRTerminal(std::string(8000, 'a'))); }

struct Pixels {
  int width = 0, height = 0;
  std::vector<bool> black;
};

Pixels DecodePng(const Bytes& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  Pixels p;
  p.width = gdk_pixbuf_get_width(pixbuf);
  p.height = gdk_pixbuf_get_height(pixbuf);
  const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) p.black.push_back(data[y * stride + x * channels] < 128);
  }
  g_object_unref(loader);
  return p;
}

TEST(QRPngTest, SquareImageOfTheAskedSizeAtLevelM) {
  auto png = RenderQRPng(kRef, 256);
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
  const Pixels p = DecodePng(*png);
  ASSERT_EQ(p.width, 256);
  ASSERT_EQ(p.height, 256);

  const auto modules = Modules(kRef, QR_ECLEVEL_M);
  const int w = static_cast<int>(modules.size());
  const int scale = 256 / (w + 8), offset = (256 - (w + 8) * scale) / 2;
  // The centre pixel of each module has the module's colour; the quiet zone is white.
  for (int y = -4; y < w + 4; ++y) {
    for (int x = -4; x < w + 4; ++x) {
      const bool dark = x >= 0 && y >= 0 && x < w && y < w && modules[y][x];
      const int px = offset + (x + 4) * scale + scale / 2, py = offset + (y + 4) * scale + scale / 2;
      ASSERT_EQ(p.black[py * p.width + px], dark) << x << "," << y;
    }
  }
}

TEST(QRPngTest, TooSmallSizeGrowsToOnePixelPerModule) {
  auto png = RenderQRPng("1", 3);
  ASSERT_TRUE(png);
  const Pixels p = DecodePng(*png);
  EXPECT_EQ(p.width, 21 + 8);
}

TEST(QRPngTest, AbsurdSizeFails) { EXPECT_FALSE(RenderQRPng("1", 1 << 20)); }

}  // namespace
}  // namespace kestrel::session
