// Uploads: encryption with a fresh media key, the video sidecar, and the
// POST to the first media host.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/media/media.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_errors.h"
#include "protocol/media/url_query.h"

namespace kestrel::media {
namespace {

// Read size of the hashing pass.
constexpr size_t kUploadPiece = 256 * 1024;

Bytes ToVec(const Digest& d) { return Bytes(d.begin(), d.end()); }

// Copies the known string fields of the reply into out. An absent or null field leaves its target
// unchanged, while another type is an error, by which time earlier fields may already be written.
Status ParseUploadResponse(std::string_view body, UploadResponse& out) {
  // With exceptions off, bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("failed to parse upload response: %w", Error::New("invalid JSON object")));
  }
  const std::pair<const char*, std::string*> fields[] = {
      {"url", &out.URL}, {"direct_path", &out.DirectPath}, {"handle", &out.Handle}, {"object_id", &out.ObjectID}};
  for (auto [key, dst] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Errorf("failed to parse upload response: %w", Errorf("field %q is not a string", key)));
    }
    *dst = it->get<std::string>();
  }
  return Ok();
}

}  // namespace

// Presents a buffer as a positional source. Only a view is captured, so the caller's bytes must
// stay valid until this returns.
Status Media::Upload(const Context& ctx, ByteView plaintext, const MediaType& type, UploadResponse& out) {
  UploadSource src;
  src.size = plaintext.size();
  src.read = [plaintext](uint64_t offset, uint8_t* buf, size_t n) -> Result<size_t> {
    // Also keeps the subtraction below from wrapping around.
    if (offset >= plaintext.size()) return size_t{0};
    const size_t k = std::min<uint64_t>(n, plaintext.size() - offset);
    std::memcpy(buf, plaintext.data() + offset, k);
    return k;
  };
  return UploadStream(ctx, src, type, out);
}

// Reads the source twice, because the URL carries the hash of the whole encrypted file and so must
// be known before the first byte is sent. The source must give the same bytes both times. out is
// filled along the way: after a failure it may hold the key and hashes but no URL.
Status Media::UploadStream(const Context& ctx, const UploadSource& src, const MediaType& type, UploadResponse& out,
                           const UploadProgress& progress) {
  out.FileLength = src.size;
  // Each call draws a new key, so uploading the same plaintext again gives a different encrypted
  // file and token.
  auto key = crypto::RandomBytes(kMediaKeyLength);
  if (!key) return Fail(Errorf("failed to generate media key: %w", key.error()));
  out.MediaKey = *key;
  auto keys = ExpandMediaKey(out.MediaKey, type);
  if (!keys) return Fail(keys.error());

  // First pass: the hashes, and the sidecar of a video.
  {
    // The block releases this reader and its buffers before the second pass creates its own.
    EncryptingReader reader(src, *keys);
    Sha256Stream enc_sha;
    std::optional<SidecarStream> sidecar;
    if (type == kMediaVideo) sidecar.emplace(*keys);
    Bytes piece(kUploadPiece);
    for (;;) {
      auto n = reader.Read(piece.data(), piece.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      const ByteView got(piece.data(), *n);
      if (auto st = enc_sha.Update(got); !st) return Fail(st.error());
      if (sidecar) {
        if (auto st = sidecar->Update(got); !st) return Fail(st.error());
      }
      // Checked once per piece, so cancelling also stops the hashing of a long file.
      if (ctx.Done()) return Fail(ctx.Err().value_or(kErrCanceled));
    }
    // The loop has read to the end, so the plaintext hash covers the whole source.
    auto plain = reader.PlainSha256();
    auto enc = enc_sha.Final();
    if (!plain) return Fail(plain.error());
    if (!enc) return Fail(enc.error());
    out.FileSHA256 = ToVec(*plain);
    out.FileEncSHA256 = ToVec(*enc);
    if (sidecar) {
      auto side = sidecar->Final();
      if (!side) return Fail(side.error());
      out.StreamingSidecar = std::move(*side);
    }
  }

  // Asked for only after hashing, which may take long, so that expiry is judged shortly before
  // sending. An unexpired cached connection is reused.
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Fail(Errorf("failed to refresh media connections: %w", conn.error()));
  const WebOptions web = host_.Web();
  const std::string token = Base64UrlEncode(out.FileEncSHA256);
  std::string service = "mms";
  std::string mms(type.MMSType);
  // A Messenger audio upload goes to /wa-msgr/mms/ptt/<token>, any other client's to
  // /mms/audio/<token>.
  if (web.messenger) {
    service = "wa-msgr/mms";
    if (mms == "audio") mms = "ptt";
  }
  // Second pass: the same bytes again, encrypted while they are sent and hashed to prove they did not change.
  EncryptingReader reader(src, *keys);
  // The same key and IV turn the same plaintext into the same ciphertext, so a different hash
  // means that the source changed.
  Sha256Stream sent_sha;
  HTTPRequest req;
  req.method = "POST";
  req.url = "https://" + uploadHost(*conn, web.messenger) + Sprintf("/%s/%s/%s", service, mms, token) + "?" +
            EncodeQuery({{"auth", conn->Auth}, {"token", token}});
  req.headers = webHeaders(true);
  // Must equal what the reader produces: 40 plaintext bytes give 48 of ciphertext plus 10 of MAC,
  // 58 in all.
  req.body_length = EncryptedLength(src.size);
  // Captures locals by reference, so it must not run after this function returns.
  req.body_reader = [&](uint8_t* buf, size_t n) -> Result<size_t> {
    auto got = reader.Read(buf, n);
    if (got && *got > 0) {
      if (auto st = sent_sha.Update(ByteView(buf, *got)); !st) return Fail(st.error());
    }
    return got;
  };
  req.on_upload = progress;
  std::string body;
  auto resp = DoRequest(
      ctx, host_.HTTP(), req,
      [&](ByteView piece) {
        body.append(AsText(piece));
        return Ok();
      },
      kMaxUploadResponseSize);
  if (!resp) return Fail(Errorf("failed to execute request: %w", resp.error()));
  auto sent = sent_sha.Final();
  if (!sent) return Fail(sent.error());
  // Runs before the reply is parsed, so a changed file never yields a URL.
  if (ToVec(*sent) != out.FileEncSHA256) return Fail(Error::New("file changed while it was uploaded"));
  if (resp->status != 200) return Fail(Errorf("upload failed with status code %d", resp->status));
  return ParseUploadResponse(body, out);
}

// Asks the upload host to delete a file, named by the hash of its encrypted form. An empty direct
// path succeeds without a request.
Status Media::DeleteMedia(const Context& ctx, const MediaType& type, std::string_view direct_path,
                          std::string_view enc_handle, ByteView file_enc_sha256) {
  if (direct_path.empty()) return Ok();
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Fail(Errorf("failed to refresh media connections: %w", conn.error()));
  const std::string token = Base64UrlEncode(file_enc_sha256);
  // d_md takes the path without its query: "/v/a?x=1" becomes "/v/a", and a path with no "?" is
  // used whole.
  std::map<std::string, std::string> query{
      {"token", token},
      {"d_md", Base64RawUrlEncode(AsBytes(direct_path.substr(0, direct_path.find('?'))))},
      {"auth", conn->Auth}};
  if (!enc_handle.empty()) query["e_handle"] = std::string(enc_handle);
  HTTPRequest req;
  req.method = "DELETE";
  req.url =
      "https://" + uploadHost(*conn, false) + Sprintf("/mms/%s/%s", type.MMSType, token) + "?" + EncodeQuery(query);
  req.headers = webHeaders(false);
  std::string nonce = host_.CompanionMetaNonce();
  // The nonce is sent only along with an encrypted handle.
  if (!nonce.empty() && !enc_handle.empty()) req.headers.emplace_back("Companion_User_Secret", nonce);
  auto resp = DoRequest(
      ctx, host_.HTTP(), req, [](ByteView) { return Ok(); }, kMaxUploadResponseSize);
  if (!resp) return Fail(Errorf("failed to execute request: %w", resp.error()));
  // Accepts every 2xx status, where an upload accepts only 200.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("media delete failed with status code %d", resp->status));
  }
  return Ok();
}

}  // namespace kestrel::media
