/*
 * Draws a QR code as lines of text, two module rows to a line, because a character cell is usually
 * about twice as high as wide. Light modules are the drawn ones, so the result suits light text on
 * a dark background.
 */
#include "session/qr_terminal.h"

#include "session/qr_code.h"

namespace kestrel::session {

namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kFull = "\u2588";   // █ both light
constexpr std::string_view kLower = "\u2584";  // ▄ upper dark, lower light
constexpr std::string_view kUpper = "\u2580";  // ▀ upper light, lower dark

}  // namespace

Result<std::string> RenderQRTerminal(std::string_view text) {
  auto qr = EncodeQR(text, QRLevel::kL);
  if (!qr) return Fail(qr.error());
  const int w = qr->width;
  std::string border;
  for (int i = 0; i < w + 2 * kQuietZone; ++i) border += kFull;
  border += '\n';
  std::string side;
  for (int i = 0; i < kQuietZone; ++i) side += kFull;

  std::string out;
  // Each border line stands for two module rows, so two lines make the margin of 4.
  for (int i = 0; i < kQuietZone / 2; ++i) out += border;
  for (int y = 0; y < w; y += 2) {
    out += side;
    for (int x = 0; x < w; ++x) {
      const bool upper = qr->Dark(x, y);
      // QR widths are odd, so the last line always has this case: width 21 takes 11 lines, the
      // last with row 20 alone.
      const bool lower = qr->Dark(x, y + 1);  // past the last row: light
      if (upper && lower) {
        out += ' ';
      } else if (upper) {
        out += kLower;
      } else if (lower) {
        out += kUpper;
      } else {
        out += kFull;
      }
    }
    out += side;
    out += '\n';
  }
  for (int i = 0; i < kQuietZone / 2; ++i) out += border;
  return out;
}

}  // namespace kestrel::session
