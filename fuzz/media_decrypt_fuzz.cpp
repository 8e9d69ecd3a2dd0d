// Verify-and-decrypt of a downloaded body with hostile lengths: the body
// arrives in pieces of fuzzed sizes, the record's declared length and hashes
// are fuzzed, and the MAC is made valid on request so that decryption and
// padding removal run on arbitrary ciphertext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/crypto.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/verify.h"

using namespace kestrel;
using namespace kestrel::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const size_t piece = 1 + data[1] % 64;
  const uint64_t declared = uint64_t{data[2]} << (data[3] % 40);
  ByteView body(data + 4, size - 4);

  const Bytes media_key(32, 0x42);
  auto keys = ExpandMediaKey(media_key, kMediaDocument);
  if (!keys) abort();
  Bytes stored(body.begin(), body.end());
  if ((mode & 1) && stored.size() > kMACLength) {
    // A correct MAC over the fuzzed ciphertext.
    Bytes signed_part(keys->IV.begin(), keys->IV.end());
    signed_part.insert(signed_part.end(), stored.begin(), stored.end() - kMACLength);
    auto mac = crypto::HmacSha256(keys->MACKey, signed_part);
    if (!mac) abort();
    std::copy_n(mac->begin(), kMACLength, stored.end() - kMACLength);
  }

  MediaPath path;
  path.DirectPath = "/fuzz?x=1";
  path.Type = kMediaDocument;
  path.MMSType = "document";
  path.MediaKey = media_key;
  if (mode & 2) path.FileLength = declared;
  if (mode & 4) path.FileSHA256 = Bytes(32, data[2]);
  if (mode & 8) path.OptionalFileSHA256 = true;
  auto enc_sha = crypto::Sha256(stored);
  if (!enc_sha) abort();
  path.FileEncSHA256.assign(enc_sha->begin(), enc_sha->end());
  if (mode & 16) path.FileEncSHA256.clear();  // a media key without an encrypted hash

  MemoryFile file;
  BodyReceiver receiver(file, &*keys);
  for (size_t off = 0; off < stored.size(); off += piece) {
    if (!receiver.Take(ByteView(stored).subspan(off, std::min(piece, stored.size() - off)))) abort();
  }
  auto digests = receiver.Finish();
  if (!digests) abort();
  if (digests->length != stored.size()) abort();
  auto st = VerifyAndDecrypt(file, path, *keys, *digests);
  if (st) {
    // Whatever passed is no longer than the ciphertext it came from.
    auto out = file.Size();
    if (!out || *out + kMACLength > stored.size()) abort();
  }
  return 0;
}
