// Downloads: host loop, fetch with retries, verification and decryption.
#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/media/media.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_errors.h"
#include "protocol/media/stream_crypto.h"
#include "protocol/media/verify.h"

namespace kestrel::media {

namespace {

bool Retryable(const Error& err) {
  if (As<NetworkError>(err) != nullptr) return true;
  if (err.Message().starts_with("stream error:")) return true;
  if (const auto* http = As<DownloadHTTPError>(err)) {
    return http->StatusCode == 429 || http->StatusCode == 502 || http->StatusCode == 503 || http->StatusCode == 504;
  }
  return false;
}

bool EndsTheDownload(const Context& ctx, const Error& err) {
  return ctx.Done() || Is(err, kErrInvalidMediaSHA256) || Is(err, kErrInvalidMediaEncSHA256) ||
         Is(err, kErrInvalidMediaHMAC) || Is(err, kErrMediaDownloadFailedWith403) ||
         Is(err, kErrMediaDownloadFailedWith404) || Is(err, kErrMediaDownloadFailedWith410) || Is(err, kErrCanceled) ||
         Is(err, kErrDeadlineExceeded);
}

}  // namespace

uint64_t BodyLimit(const MediaPath& path, bool encrypted) {
  if (!path.FileLength || *path.FileLength > kMaxMediaBodySize) return kMaxMediaBodySize;
  uint64_t n = *path.FileLength;
  if (!encrypted) return n;
  return n + (kBlockSize - n % kBlockSize) + kMACLength;
}

Result<MediaPath> Media::pathFor(const Downloadable& msg) const {
  if (!msg.Type) return Fail(Errorf("%w %s", kErrUnknownMediaType, msg.TypeName));
  if (msg.DirectPath.empty()) return Fail(kErrNothingToDownload);
  MediaPath p;
  p.DirectPath = msg.DirectPath;
  p.FileEncSHA256 = msg.FileEncSHA256;
  p.FileSHA256 = msg.FileSHA256;
  // Without an encrypted-file hash the media is taken as unencrypted.
  if (!msg.FileEncSHA256.empty()) p.MediaKey = msg.MediaKey;
  p.FileLength = msg.FileLength;
  p.Type = *msg.Type;
  p.MMSType = std::string(msg.Type->MMSType);
  return p;
}

Result<Bytes> Media::Download(const Context& ctx, const Downloadable& msg) {
  auto path = pathFor(msg);
  if (!path) return Fail(path.error());
  return DownloadMediaWithPath(ctx, *path);
}

Status Media::DownloadToFile(const Context& ctx, const Downloadable& msg, MediaFile& file) {
  auto path = pathFor(msg);
  if (!path) return Fail(path.error());
  return DownloadMediaWithPathToFile(ctx, *path, file);
}

Result<Bytes> Media::DownloadMediaWithPath(const Context& ctx, const MediaPath& path) {
  MemoryFile mem;
  if (auto st = downloadLoop(ctx, path, mem); !st) return Fail(st.error());
  return mem.Take();
}

Status Media::DownloadMediaWithPathToFile(const Context& ctx, const MediaPath& path, MediaFile& file) {
  return downloadLoop(ctx, path, file);
}

Status Media::downloadLoop(const Context& ctx, const MediaPath& path, MediaFile& file) {
  return eachHost(ctx, path, [&](const std::string& url) { return downloadAndDecrypt(ctx, url, path, file); });
}

Status Media::eachHost(const Context& ctx, const MediaPath& path,
                       const std::function<Status(const std::string& url)>& fn) {
  if (!path.DirectPath.starts_with("/")) {
    return Fail(Errorf("media download path does not start with slash: %s", path.DirectPath));
  }
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Fail(Errorf("failed to refresh media connections: %w", conn.error()));
  std::vector<std::string> hosts;
  for (const auto& h : conn->Hosts) hosts.push_back(h.Hostname);
  if (hosts.empty()) hosts.push_back(uploadHost(*conn, false));
  for (size_t i = 0; i < hosts.size(); i++) {
    std::string url = "https://" + hosts[i] + path.DirectPath + "&hash=" + Base64UrlEncode(path.FileEncSHA256) +
                      "&mms-type=" + path.MMSType + "&__wa-mms=";
    auto st = fn(url);
    if (st) return st;
    if (EndsTheDownload(ctx, st.error())) return st;
    if (i + 1 < hosts.size()) {
      host_.Log()->Warnf("Failed to download media: %s, trying with next host...", st.error());
    } else {
      return Fail(Errorf("failed to download media from last host: %w", st.error()));
    }
  }
  return Ok();
}

Status Media::downloadAndDecrypt(const Context& ctx, const std::string& url, const MediaPath& path, MediaFile& file) {
  auto keys = ExpandMediaKey(path.MediaKey, path.Type);
  if (!keys) return Fail(keys.error());
  const bool encrypted_fetch = !path.FileEncSHA256.empty();
  const bool encrypted = encrypted_fetch || !path.MediaKey.empty();
  if (encrypted_fetch && path.FileEncSHA256.size() != 32) {
    return Fail(Errorf("invalid checksum length: expected 32, got %d", path.FileEncSHA256.size()));
  }
  FetchDigests d;
  if (auto st = fetchWithRetries(ctx, url, path, encrypted ? &*keys : nullptr, file, d); !st) return st;

  return VerifyAndDecrypt(file, path, *keys, d);
}

Status Media::fetchWithRetries(const Context& ctx, const std::string& url, const MediaPath& path, const MediaKeys* keys,
                               MediaFile& file, FetchDigests& digests) {
  const bool encrypted_fetch = !path.FileEncSHA256.empty();
  std::optional<BodyReceiver> receiver;
  return fetchAttempts(ctx, url, BodyLimit(path, keys != nullptr), file, [&] {
    receiver.emplace(file, keys);
    return Attempt{[&](ByteView piece) { return receiver->Take(piece); },
                   [&]() -> Status {
                     auto d = receiver->Finish();
                     if (!d) return Fail(d.error());
                     if (encrypted_fetch) {
                       if (d->length <= kMACLength) return Fail(kErrFileTooShort);
                       if (!ConstantTimeEqual(d->body_sha, path.FileEncSHA256)) {
                         return Fail(kErrInvalidMediaEncSHA256);
                       }
                     }
                     digests = *d;
                     return Ok();
                   }};
  });
}

Status Media::fetchAttempts(const Context& ctx, const std::string& url, uint64_t limit, MediaFile& file,
                            const std::function<Attempt()>& start) {
  HTTPRequest req;
  req.url = url;
  req.headers = webHeaders(true);
  const HTTPSettings http = host_.HTTP();
  const ClockPtr clock = host_.Clock();
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kMaxDownloadAttempts; attempt++) {
    // Each attempt starts from an empty file, so that a shorter retry leaves no stale tail.
    if (auto st = file.Truncate(0); !st) {
      return Fail(Errorf("failed to seek to start of file to retry download: %w", st.error()));
    }
    Attempt receiver = start();
    auto resp = DoRequest(ctx, http, req, receiver.take, limit);
    Status outcome;
    if (!resp) {
      outcome = Fail(resp.error());
    } else if (resp->status != 200) {
      auto wait = ParseRetryAfter(resp->retry_after, clock->WallNow());
      outcome = Fail(Error::Make<DownloadHTTPError>(resp->status, wait));
    } else {
      return receiver.finish();
    }
    last = outcome.error();
    if (ctx.Done() || !Retryable(*last)) return outcome;
    std::chrono::seconds wait(attempt);
    if (const auto* http_err = As<DownloadHTTPError>(*last); http_err && http_err->RetryAfter) {
      wait = *http_err->RetryAfter;
    }
    host_.Log()->Warnf("Failed to download media due to network error: %v, retrying in %s...", *last,
                       std::chrono::nanoseconds(wait));
    if (auto st = clock->Sleep(ctx, wait); !st) return st;
  }
  return Fail(*last);
}

}  // namespace kestrel::media
