// Media transfer of one client: the cached media connection, downloads with
// host fallback, retries and verification, uploads, deletion, and the
// media-retry notification.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/media/downloadable.h"
#include "protocol/media/media_conn.h"
#include "protocol/media/media_file.h"
#include "protocol/media/media_host.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/media_type.h"
#include "protocol/media/upload_stream.h"

namespace kestrel::media {

// Without a length in the record, no body may be larger than this.
inline constexpr uint64_t kMaxMediaBodySize = uint64_t{2} << 30;
// An upload answer is a short JSON object.
inline constexpr uint64_t kMaxUploadResponseSize = 1 << 20;
inline constexpr int kMaxDownloadAttempts = 5;

struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  Bytes MediaKey;
  Bytes FileEncSHA256;
  Bytes FileSHA256;
  uint64_t FileLength = 0;
  Bytes StreamingSidecar;
};

// The arguments of a download by path.
struct MediaPath {
  std::string DirectPath;
  Bytes FileEncSHA256;
  // True: a missing file SHA-256 skips the check of unencrypted media.
  bool OptionalFileSHA256 = false;
  Bytes FileSHA256;
  Bytes MediaKey;
  std::optional<uint64_t> FileLength;
  MediaType Type;
  std::string MMSType;
};

struct FetchDigests;

// Plaintext bytes written so far by a download into a file; called on the downloading thread.
using DownloadProgress = std::function<void(uint64_t written)>;

class Media {
 public:
  explicit Media(MediaHost& host) : host_(host) {}
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  Result<Bytes> Download(const Context& ctx, const Downloadable& msg);
  Status DownloadToFile(const Context& ctx, const Downloadable& msg, MediaFile& file);
  Result<Bytes> DownloadMediaWithPath(const Context& ctx, const MediaPath& path);
  Status DownloadMediaWithPathToFile(const Context& ctx, const MediaPath& path, MediaFile& file);
  // The same checks in one pass: encrypted media is verified and decrypted as it arrives, so that file only ever
  // receives plaintext. The file is complete and verified only when this succeeds; on error its content means
  // nothing.
  Status DownloadDecryptedToFile(const Context& ctx, const Downloadable& msg, MediaFile& file,
                                 const DownloadProgress& progress = {});

  // The response is filled as far as the upload got, also on error.
  Status Upload(const Context& ctx, ByteView plaintext, const MediaType& type, UploadResponse& out);
  // The same from a plaintext read by position, in constant memory: one pass for the hashes (the upload address
  // names the encrypted hash), one that encrypts again while it sends. A plaintext that changes between the passes
  // fails the upload.
  Status UploadStream(const Context& ctx, const UploadSource& src, const MediaType& type, UploadResponse& out,
                      const UploadProgress& progress = {});
  // An empty direct path does nothing.
  Status DeleteMedia(const Context& ctx, const MediaType& type, std::string_view direct_path,
                     std::string_view enc_handle, ByteView file_enc_sha256);

  Result<MediaConn> refreshMediaConn(const Context& ctx, bool force);
  // Callers waiting for a media connection query that another one sent.
  int MediaConnWaiters() const;
  // Parses a "mediaretry" notification and emits MediaRetry; true when an
  // event handler reported failure.
  bool handleMediaRetryNotification(const Context& ctx, const binary::Node& node);

  // Installs the notification handler into media's host; the handler keeps
  // media alive.
  static void Install(const std::shared_ptr<Media>& media);

 private:
  // The download from each host in turn into file.
  Status downloadLoop(const Context& ctx, const MediaPath& path, MediaFile& file);
  Status downloadAndDecrypt(const Context& ctx, const std::string& url, const MediaPath& path, MediaFile& file);
  // The fetch of one URL with its retries; the body is in file afterwards.
  Status fetchWithRetries(const Context& ctx, const std::string& url, const MediaPath& path, const MediaKeys* keys,
                          MediaFile& file, FetchDigests& digests);
  // One body receiver per attempt: take gets the pieces of a 200 body, finish ends a complete one.
  struct Attempt {
    std::function<Status(ByteView piece)> take;
    std::function<Status()> finish;
  };
  Status fetchAttempts(const Context& ctx, const std::string& url, uint64_t limit, MediaFile& file,
                       const std::function<Attempt()>& start);
  // The host loop of a download, with one host's work in fn.
  Status eachHost(const Context& ctx, const MediaPath& path,
                  const std::function<Status(const std::string& url)>& fn);
  Status decryptFrom(const Context& ctx, const std::string& url, const MediaPath& path, MediaFile& file,
                     const DownloadProgress& progress);
  Result<MediaPath> pathFor(const Downloadable& msg) const;
  // The host a request goes to (the media base URL's when the list is empty).
  std::string uploadHost(const MediaConn& conn, bool last) const;
  std::vector<std::pair<std::string, std::string>> webHeaders(bool allow_messenger);

  // One media connection query and, once done, its outcome for the callers
  // that waited on it.
  struct ConnQuery {
    uint64_t seq = 0;
    bool done = false;
    // The sender's own context ended: waiters ask again rather than take
    // another caller's cancellation.
    bool abandoned = false;
    std::optional<Result<MediaConn>> result;
  };
  Result<MediaConn> queryMediaConn(const Context& ctx);

  MediaHost& host_;
  mutable std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  std::optional<MediaConn> conn_;         // under conn_mu_
  std::shared_ptr<ConnQuery> in_flight_;  // under conn_mu_; null when no query is out
  uint64_t queries_started_ = 0;          // under conn_mu_
  int conn_waiters_ = 0;                  // under conn_mu_
};

}  // namespace kestrel::media
