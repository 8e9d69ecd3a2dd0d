#include "protocol/history/inflate.h"

#include <zlib.h>

#include <string>

#include "base/format.h"
#include "protocol/history/history_sync.h"

namespace kestrel::history {

Result<Bytes> InflateBounded(ByteView data, size_t max_size) {
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    return Fail(Errorf("failed to prepare to decompress: %w", Error::New(Sprintf("zlib error %d", rc))));
  }
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  unsigned char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // A stream cut short ends with Z_BUF_ERROR: no progress possible without more input.
      std::string why = rc == Z_BUF_ERROR ? "unexpected end of compressed data" : (zs.msg ? zs.msg : "corrupt data");
      inflateEnd(&zs);
      return Fail(Errorf("failed to decompress: %w", Error::New(why)));
    }
    const size_t produced = sizeof(buf) - zs.avail_out;
    if (out.size() + produced > max_size) {
      inflateEnd(&zs);
      return Fail(Errorf("failed to decompress: %w", kErrHistoryTooLarge));
    }
    out.insert(out.end(), buf, buf + produced);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace kestrel::history
