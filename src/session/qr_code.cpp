/*
 * Encodes text with libqrencode and copies the result into a matrix that no longer depends on the
 * library's memory. Both QR renderers start from it, each with its own error-correction level.
 */
#include "session/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"

namespace kestrel::session {

namespace {

// Lets unique_ptr release the library's code on every way out of EncodeQR.
struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<QRMatrix> EncodeQR(std::string_view text, QRLevel level) {
  // libqrencode stops at the first NUL; 8-bit data mode keeps every other byte as it is.
  if (text.find('\0') != std::string_view::npos) return Fail(Error::New("qr code text contains a NUL byte"));
  const std::string input(text);
  // Cleared first, so that a value left by an earlier call is not reported as this one's cause.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(static_cast<int>(input.size()),
                                                             reinterpret_cast<const unsigned char*>(input.data()), 0,
                                                             level == QRLevel::kL ? QR_ECLEVEL_L : QR_ECLEVEL_M));
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return Fail(Errorf("qr code: content too long to encode (%d bytes)", input.size()));
    return Fail(Errorf("qr code: %s", err != 0 ? std::strerror(err) : "encoding failed"));
  }
  QRMatrix m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(m.width) * static_cast<size_t>(m.width));
  // The library keeps other flags in the upper bits of each byte; the lowest bit alone says dark.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

}  // namespace kestrel::session
