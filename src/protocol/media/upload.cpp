// Uploads: encryption with a fresh media key, the video sidecar, and the
// POST to the first media host.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/media/media.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/url_query.h"

namespace kestrel::media {
namespace {

Bytes ToVec(const Digest& d) { return Bytes(d.begin(), d.end()); }

Status ParseUploadResponse(std::string_view body, UploadResponse& out) {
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

Status Media::Upload(const Context& ctx, ByteView plaintext, const MediaType& type, UploadResponse& out) {
  out.FileLength = plaintext.size();
  auto key = crypto::RandomBytes(kMediaKeyLength);
  if (!key) return Fail(Errorf("failed to generate media key: %w", key.error()));
  out.MediaKey = *key;
  auto plain_sha = crypto::Sha256(plaintext);
  if (!plain_sha) return Fail(plain_sha.error());
  out.FileSHA256 = ToVec(*plain_sha);
  auto keys = ExpandMediaKey(out.MediaKey, type);
  if (!keys) return Fail(keys.error());
  auto encrypted = EncryptMedia(plaintext, *keys);
  if (!encrypted) return Fail(encrypted.error());
  auto enc_sha = crypto::Sha256(*encrypted);
  if (!enc_sha) return Fail(enc_sha.error());
  out.FileEncSHA256 = ToVec(*enc_sha);
  if (type == kMediaVideo) {
    auto sidecar = StreamingSidecar(*encrypted, *keys);
    if (!sidecar) return Fail(sidecar.error());
    out.StreamingSidecar = std::move(*sidecar);
  }

  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Fail(Errorf("failed to refresh media connections: %w", conn.error()));
  const WebOptions web = host_.Web();
  const std::string token = Base64UrlEncode(out.FileEncSHA256);
  std::string service = "mms";
  std::string mms(type.MMSType);
  if (web.messenger) {
    service = "wa-msgr/mms";
    if (mms == "audio") mms = "ptt";
  }
  HTTPRequest req;
  req.method = "POST";
  req.url = "https://" + uploadHost(*conn, web.messenger) + Sprintf("/%s/%s/%s", service, mms, token) + "?" +
            EncodeQuery({{"auth", conn->Auth}, {"token", token}});
  req.headers = webHeaders(true);
  req.body = *encrypted;
  std::string body;
  auto resp = DoRequest(
      ctx, host_.HTTP(), req,
      [&](ByteView piece) {
        body.append(AsText(piece));
        return Ok();
      },
      kMaxUploadResponseSize);
  if (!resp) return Fail(Errorf("failed to execute request: %w", resp.error()));
  if (resp->status != 200) return Fail(Errorf("upload failed with status code %d", resp->status));
  return ParseUploadResponse(body, out);
}

Status Media::DeleteMedia(const Context& ctx, const MediaType& type, std::string_view direct_path,
                          std::string_view enc_handle, ByteView file_enc_sha256) {
  if (direct_path.empty()) return Ok();
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Fail(Errorf("failed to refresh media connections: %w", conn.error()));
  const std::string token = Base64UrlEncode(file_enc_sha256);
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
  if (!nonce.empty() && !enc_handle.empty()) req.headers.emplace_back("Companion_User_Secret", nonce);
  auto resp = DoRequest(
      ctx, host_.HTTP(), req, [](ByteView) { return Ok(); }, kMaxUploadResponseSize);
  if (!resp) return Fail(Errorf("failed to execute request: %w", resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("media delete failed with status code %d", resp->status));
  }
  return Ok();
}

}  // namespace kestrel::media
