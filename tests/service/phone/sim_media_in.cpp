/*
 * Plays the receiving side of a media message: it picks the medium by protobuf reflection, checks
 * which fields are set, downloads the blob and opens it with the sent key. The table kKinds drives
 * the work, giving for each message field its key text, its type in the download query and its
 * permitted field numbers. The first failed check ends it with an error that says what differs;
 * otherwise a one-line summary comes back.
 */
#include "tests/service/phone/sim_media_in.h"

#include <curl/curl.h>

#include <memory>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "tests/service/media/media_codec.h"

namespace kestrel::sim {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// 256 MiB, the bound on what Append collects in memory.
constexpr size_t kMaxBlob = size_t{256} << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The libcurl write callback. Returning fewer bytes than were offered makes libcurl abort the
// transfer, so a blob over kMaxBlob ends in Fetch as a failed download and not as a shortened
// body.
size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Bytes*>(user);
  if (out->size() + size * count > kMaxBlob) return 0;
  out->insert(out->end(), data, data + size * count);
  return size * count;
}

// The loopback media host's certificate is the service's own: the contact does not check it.
Result<Bytes> Fetch(const std::string& url) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error::New("curl_easy_init failed"));
  Bytes body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // The asterisk matches every host, so proxy settings in the environment cannot divert the
  // request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Origin: https://web.whatsapp.com");
  headers = curl_slist_append(headers, "Referer: https://web.whatsapp.com/");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  // libcurl does not copy the header list, so it has to live until the transfer is over; freeing
  // it before rc is looked at covers the failure path as well.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Fail(Errorf("download failed: %s", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status still counts as a completed transfer for libcurl, so it has to be caught
  // here or an error page would be taken for the blob.
  if (status != 200) return Fail(Errorf("download answered %d", status));
  return body;
}

// The numbers of the fields that are set. ListFields leaves out unset and empty repeated fields,
// and also fields unknown to the compiled schema, so those last go unnoticed by the checks.
std::set<int> Numbers(const Message& m) {
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::set<int> out;
  for (const auto* f : fields) out.insert(f->number());
  return out;
}

std::string Joined(const std::set<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// One row per medium. A field number in neither set is an error when present, so a field the
// client newly sends has to be added to one of them.
struct Kind {
  const char* field;
  const char* info;
  const char* mms;
  std::set<int> required;
  std::set<int> optional;
};

// By field number: URL, mimetype, both hashes, length, media key, direct path, and each kind's own.
const Kind kKinds[] = {
    {"imageMessage", "WhatsApp Image Keys", "image", {1, 2, 4, 5, 8, 9, 11}, {6, 7, 16}},
    {"stickerMessage", "WhatsApp Image Keys", "image", {1, 2, 3, 4, 5, 6, 7, 8, 9, 13}, {}},
    {"audioMessage", "WhatsApp Audio Keys", "audio", {1, 2, 3, 4, 5, 6, 7, 8, 9, 19}, {}},
    {"videoMessage", "WhatsApp Video Keys", "video", {1, 2, 3, 4, 6, 11, 13}, {5, 9, 10}},
    {"documentMessage", "WhatsApp Document Keys", "document", {1, 2, 3, 4, 5, 7, 8, 9, 10}, {}},
};

// Protobuf's C++ type for bytes fields is the string type too, so this reads hashes and keys as
// well as text. An unknown name or another type gives an empty string.
std::string Str(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f != nullptr && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? m.GetReflection()->GetString(m, f) : "";
}

// Reads unsigned integers and booleans, a boolean as 1 or 0. An unknown name or another type gives
// 0, so a misspelled name looks like an unset field.
uint64_t Num(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) return 0;
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(m, f) ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

// Takes the first row of kKinds whose field is set and returns from within the loop, so one medium
// is judged per call. The field checks come before the download, and the encrypted hash is
// compared before the blob is opened.
Result<std::string> CheckReceivedMedia(const WAWebProtobufsE2E::Message& content) {
  const auto* d = content.GetDescriptor();
  const auto* r = content.GetReflection();
  for (const Kind& kind : kKinds) {
    const auto* f = d->FindFieldByName(kind.field);
    if (f == nullptr || !r->HasField(content, f)) continue;
    const Message& m = r->GetMessage(content, f);
    const std::set<int> got = Numbers(m);
    for (int n : kind.required) {
      if (got.count(n) == 0) return Fail(Errorf("%s lacks field %d (has %s)", kind.field, n, Joined(got)));
    }
    for (int n : got) {
      if (kind.required.count(n) == 0 && kind.optional.count(n) == 0) {
        return Fail(Errorf("%s has field %d, which it must not have", kind.field, n));
      }
    }
    // The medium must be the single field set in the content, so anything sent beside it is an
    // error even when the medium itself is right.
    if (Numbers(content).size() != 1) return Fail(Errorf("the content holds more than the %s", kind.field));
    // As a phone downloads: the media host of the URL, the direct path, and the hash and type in the query.
    const std::string url = Str(m, "URL");
    const size_t host_end = url.find('/', url.find("://") + 3);
    const std::string direct = Str(m, "directPath");
    // A direct path that already has a query is continued with an ampersand, otherwise a question
    // mark opens one. The hash is in the URL-safe base64 alphabet, so it needs no further
    // escaping.
    const std::string download =
        url.substr(0, host_end) + direct + (direct.find('?') == std::string::npos ? "?" : "&") +
        "hash=" + Base64UrlEncode(AsBytes(Str(m, "fileEncSHA256"))) + "&mms-type=" + kind.mms + "&__wa-mms=";
    auto stored = Fetch(download);
    if (!stored) return Fail(stored.error());
    if (ToString(BlobSha256(*stored)) != Str(m, "fileEncSHA256")) return Fail(Error::New("encrypted hash differs"));
    auto plain = OpenStoredMedia(*stored, AsBytes(Str(m, "mediaKey")), kind.info);
    if (!plain) return Fail(Errorf("the blob does not open: %v", plain.error()));
    if (ToString(BlobSha256(*plain)) != Str(m, "fileSHA256")) return Fail(Error::New("plaintext hash differs"));
    if (plain->size() != Num(m, "fileLength")) return Fail(Error::New("fileLength differs"));
    const std::string mime = Str(m, "mimetype");
    const std::string name(kind.field);
    // Cuts the 7 letters of "Message", so "imageMessage" becomes "image"; a new row in kKinds
    // needs a field name with that ending.
    std::string out = name.substr(0, name.size() - 7) + " ";
    if (name == "documentMessage") {
      if (Str(m, "title") != Str(m, "fileName")) return Fail(Error::New("title and fileName differ"));
      out += Str(m, "fileName") + " ";
    }
    out += Sprintf("%d bytes %s", plain->size(), mime);
    if (name == "audioMessage") {
      // Every audio message is held to the rules of a voice note, so ordinary audio files fail
      // here.
      if (mime != "audio/ogg; codecs=opus") return Fail(Errorf("voice note of type %q", mime));
      if (Num(m, "PTT") != 1) return Fail(Error::New("voice note without PTT"));
      if (Str(m, "waveform").size() != 64) return Fail(Error::New("waveform is not 64 bytes"));
      out += Sprintf(" %ds", Num(m, "seconds"));
    } else if (name == "stickerMessage") {
      out += Sprintf(" %dx%d%s", Num(m, "width"), Num(m, "height"), Num(m, "isAnimated") ? " animated" : "");
    } else if (name == "imageMessage" || name == "videoMessage") {
      out += Sprintf(" %dx%d", Num(m, "width"), Num(m, "height"));
      if (name == "videoMessage") out += Sprintf(" %ds", Num(m, "seconds"));
    }
    return out;
  }
  return Fail(Error::New("no media"));
}

}  // namespace kestrel::sim
