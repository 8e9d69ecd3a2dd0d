#include <zlib.h>

#include "protocol/appstate/errors.h"
#include "protocol/appstate/processor.h"
#include "protocol/core/binary/attr_utility.h"

namespace kestrel::appstate {
namespace {

const Bytes* BytesContent(const binary::Node& node) { return std::get_if<Bytes>(&node.Content); }

template <class T>
bool ParseBytes(T& out, ByteView data) {
  return data.size() <= static_cast<size_t>(INT32_MAX) &&
         out.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

Result<Bytes> DownloadBlob(const Context& ctx, const WASyncd::ExternalBlobReference& ref,
                           const BlobDownloader& download) {
  if (ref.filesizebytes() > kMaxAppStateBlobSize) {
    return Fail(Errorf("%w: %d bytes", kErrBlobTooLarge, ref.filesizebytes()));
  }
  return download(ctx, ref);
}

Result<WASyncd::SyncdMutations> DownloadMutations(const Context& ctx, const WASyncd::ExternalBlobReference& ref,
                                                  const BlobDownloader& download) {
  auto blob = DownloadBlob(ctx, ref, download);
  if (!blob) return Fail(Errorf("failed to download external mutations: %w", blob.error()));
  WASyncd::SyncdMutations mutations;
  if (!ParseBytes(mutations, *blob)) {
    return Fail(Errorf("failed to unmarshal mutation list: %w", Error::New("invalid SyncdMutations")));
  }
  return mutations;
}

}  // namespace

Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& collection, const BlobDownloader& download) {
  auto ag = collection.AttrGetter();
  PatchList list;
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  if (auto err = ag.Error()) return Fail(*err);

  if (const binary::Node* snapshot = collection.FindChildByTag({"snapshot"}); snapshot && download) {
    if (const Bytes* content = BytesContent(*snapshot)) {
      WASyncd::ExternalBlobReference ref;
      if (!ParseBytes(ref, *content)) {
        return Fail(Errorf("failed to unmarshal snapshot: %w", Error::New("invalid ExternalBlobReference")));
      }
      auto blob = DownloadBlob(ctx, ref, download);
      if (!blob) return Fail(Errorf("failed to download external mutations: %w", blob.error()));
      WASyncd::SyncdSnapshot decoded;
      if (!ParseBytes(decoded, *blob)) {
        return Fail(Errorf("failed to unmarshal mutation list: %w", Error::New("invalid SyncdSnapshot")));
      }
      list.Snapshot = std::move(decoded);
    }
  }

  if (const binary::Node* patches = collection.FindChildByTag({"patches"})) {
    int n = 0;
    for (const auto& child : patches->GetChildren()) {
      const Bytes* content = child.Tag == "patch" ? BytesContent(child) : nullptr;
      if (content == nullptr) continue;
      n++;
      WASyncd::SyncdPatch patch;
      if (!ParseBytes(patch, *content)) {
        return Fail(Errorf("failed to unmarshal patch #%d: %w", n, Error::New("invalid SyncdPatch")));
      }
      if (patch.has_externalmutations() && download) {
        auto mutations = DownloadMutations(ctx, patch.externalmutations(), download);
        if (!mutations) return Fail(mutations.error());
        if (mutations->mutations_size() == 0) return Fail(kErrNoMutationsInDownload);
        *patch.mutable_mutations() = std::move(*mutations->mutable_mutations());
      }
      list.Patches.push_back(std::move(patch));
    }
  }
  return list;
}

Result<WASyncd::SyncdSnapshotRecovery> ParseRecovery(ByteView collection_snapshot, bool is_compressed) {
  Bytes inflated;
  ByteView data = collection_snapshot;
  if (is_compressed) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) {
      return Fail(Errorf("failed to start decompressing: %w", Error::New("zlib init failed")));
    }
    zs.next_in = const_cast<Bytef*>(collection_snapshot.data());
    zs.avail_in = static_cast<uInt>(collection_snapshot.size());
    uint8_t buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = buf;
      zs.avail_out = sizeof(buf);
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        return Fail(Errorf("failed to decompress: %w", Error::New(zs.msg ? zs.msg : "corrupt or truncated data")));
      }
      inflated.insert(inflated.end(), buf, buf + (sizeof(buf) - zs.avail_out));
      if (inflated.size() > kMaxAppStateBlobSize) {
        inflateEnd(&zs);
        return Fail(Errorf("failed to decompress: %w", kErrBlobTooLarge));
      }
      if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
        inflateEnd(&zs);
        return Fail(Errorf("failed to decompress: %w", Error::New("unexpected end of data")));
      }
    }
    if (inflateEnd(&zs) != Z_OK) {
      return Fail(Errorf("failed to close decompress reader: %w", Error::New("zlib end failed")));
    }
    data = inflated;
  }
  WASyncd::SyncdSnapshotRecovery recovery;
  if (!ParseBytes(recovery, data)) return Fail(Error::New("failed to unmarshal recovery snapshot"));
  return recovery;
}

}  // namespace kestrel::appstate
