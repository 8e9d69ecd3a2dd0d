// Files sent from the session: each kind of file becomes the fitting message, uploaded encrypted over TLS to the
// simulated media host, where the test opens the stored blob with the service's own codec and checks every field
// the message carries, by number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "linked_handler.h"
#include "media_fixtures.h"
#include "protocol/media/client_adapter.h"
#include "protocol/media/media.h"
#include "session/describe_cached_message.h"
#include "session/send_file.h"
#include "tests/service/media/media_codec.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::session {
namespace {

using WAWebProtobufsE2E::Message;
using namespace std::string_literals;
namespace fx = kestrel::testing;

constexpr char kAlice[] = "15550002222@s.whatsapp.net";

class SendFileTest : public testing::LinkedHandlerTest {
 protected:
  void SetUp() override {
    LinkedHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    auto tls = sim::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().Message();
    auto server = sim::MediaServer::Start(*tls);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    ASSERT_TRUE(harness_.client);
    harness_.client->Transport.extra_ca_pem = tls->ca_pem;
    script_ = sim::MediaConnScript::Install(*harness_.router, sim::MediaConnAnswer{{server_->host()}});
    adapter_ = std::make_unique<media::MediaClientAdapter>(*harness_.client);
    h_->media = std::make_shared<media::Media>(*adapter_);
    h_->outgoing.send = [this](const Context&, const types::JID& to, const Message& content) -> Result<SentMessage> {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back({to, content});
      SentMessage m;
      m.ID = "3EB0FILE" + std::to_string(sent_.size());
      m.Timestamp = types::Timestamp(std::chrono::seconds(1700000000));
      m.Sender = *types::ParseJID(testing::kLinkedDevice);
      return m;
    };
  }
  void TearDown() override {
    if (h_) h_->media.reset();
    LinkedHandlerTest::TearDown();
  }

  Message LastSent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_.empty() ? Message() : sent_.back().second;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_.size();
  }

  sim::ClientHarness harness_;
  std::unique_ptr<sim::MediaServer> server_;
  std::shared_ptr<sim::MediaConnScript> script_;
  std::unique_ptr<media::MediaClientAdapter> adapter_;
  std::mutex mu_;
  std::vector<std::pair<types::JID, Message>> sent_;
};

// The one media record the content holds, with its field name.
const google::protobuf::Message* MediaOf(const Message& m, std::string* kind) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (const char* name : {"imageMessage", "stickerMessage", "audioMessage", "videoMessage", "documentMessage"}) {
    const auto* f = d->FindFieldByName(name);
    if (f != nullptr && r->HasField(m, f)) {
      *kind = name;
      return &r->GetMessage(m, f);
    }
  }
  return nullptr;
}

std::set<int> FieldNumbers(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::set<int> out;
  for (const auto* f : fields) out.insert(f->number());
  return out;
}

std::string Str(const google::protobuf::Message& m, const char* field) {
  const auto* f = m.GetDescriptor()->FindFieldByName(field);
  return f != nullptr ? m.GetReflection()->GetString(m, f) : "";
}
uint64_t Num(const google::protobuf::Message& m, const char* field) {
  const auto* f = m.GetDescriptor()->FindFieldByName(field);
  if (f == nullptr) return 0;
  switch (f->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
      return m.GetReflection()->GetUInt32(m, f);
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
      return m.GetReflection()->GetUInt64(m, f);
    case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
      return m.GetReflection()->GetBool(m, f) ? 1 : 0;
    default:
      return 0;
  }
}

struct Want {
  std::string kind;  // empty: refused with `error`
  std::string mimetype;
  std::set<int> fields;
  std::map<std::string, uint64_t> numbers = {};
  std::string title = {};  // documents: title and fileName
  std::string error = {};
};

// The fields of each kind: URL, mimetype, both hashes, length, key and direct path, plus the kind's own.
const std::set<int> kImage = {1, 2, 4, 5, 6, 7, 8, 9, 11, 16};
const std::set<int> kSticker = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13};
const std::set<int> kAudio = {1, 2, 3, 4, 5, 6, 7, 8, 9, 19};
const std::set<int> kVideo = {1, 2, 3, 4, 5, 6, 9, 10, 11, 13};
const std::set<int> kDocument = {1, 2, 3, 4, 5, 7, 8, 9, 10};

TEST_F(SendFileTest, EachKindOfFileBecomesItsMessageAndTheBlobOpens) {
  const Bytes bad_webp = [] {
    auto b = fx::WebpLossy(64, 64);
    b[23] = 0;
    return b;
  }();
  fx::Mp4Shape three;
  three.tracks = 3;
  fx::Mp4Shape fragmented;
  fragmented.fragmented = true;
  fx::Mp4Shape movie;
  movie.seconds = 7;
  movie.width = 640;
  movie.height = 360;
  movie.media_bytes = 150000;
  const Bytes pdf = ToBytes("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"s);
  const Bytes text = ToBytes("Shopping list\n- milk\n"s);
  const std::string suppressed = "sending file as document message has been suppressed";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string file_name;
    Want with_documents;
    Want without_documents;
  } cases[] = {
      {"png", fx::Picture("png", 40, 30), "a.png",
       {"imageMessage", "image/png", kImage, {{"width", 40}, {"height", 30}}}, {}},
      {"jpeg", fx::Picture("jpeg", 300, 150), "b.jpg",
       {"imageMessage", "image/jpeg", kImage, {{"width", 300}, {"height", 150}}}, {}},
      {"webp", fx::WebpLossy(300, 200), "s.webp",
       {"stickerMessage", "image/webp", kSticker, {{"width", 300}, {"height", 200}, {"isAnimated", 0}}}, {}},
      {"webp with an unreadable header", bad_webp, "t.webp",
       {"stickerMessage", "image/webp", kSticker, {{"width", 512}, {"height", 512}}}, {}},
      {"mono opus", fx::OggOpus(1, 2.5), "voice.ogg",
       {"audioMessage", "audio/ogg; codecs=opus", kAudio, {{"seconds", 2}, {"PTT", 1}}}, {}},
      {"stereo opus", fx::OggOpus(2, 1.0), "music.opus",
       {"documentMessage", "application/ogg", kDocument, {}, "music"}, {}},
      {"mp4", fx::Mp4(movie), "clip.mp4",
       {"videoMessage", "video/mp4", kVideo, {{"seconds", 7}, {"width", 640}, {"height", 360}}}, {}},
      {"mp4 with three tracks", fx::Mp4(three), "three.mp4",
       {"documentMessage", "video/mp4", kDocument, {}, "three"}, {}},
      {"fragmented mp4", fx::Mp4(fragmented), "frag.mp4",
       {"documentMessage", "video/mp4", kDocument, {}, "frag"}, {}},
      {"pdf", pdf, "report.pdf", {"documentMessage", "application/pdf", kDocument, {}, "report"},
       {"", "", {}, {}, "", suppressed}},
      {"text", text, "notes.v2.txt", {"documentMessage", "text/plain; charset=utf-8", kDocument, {}, "notes.v2"},
       {"", "", {}, {}, "", suppressed}},
  };
  const types::JID alice = *types::ParseJID(kAlice);
  for (const auto& c : cases) {
    for (bool documents : {true, false}) {
      // Images, stickers, voice notes and videos, and the checks' fallbacks, go out alike either way.
      const Want& want = !documents && !c.without_documents.error.empty() ? c.without_documents : c.with_documents;
      const std::string label = c.name + (documents ? "" : " (no documents)");
      const size_t before = SentCount();
      auto sent = send_file_bytes(*h_, Context(), alice, false, c.bytes, c.file_name, documents);
      if (!want.error.empty()) {
        ASSERT_FALSE(sent) << label;
        EXPECT_EQ(sent.error().Message(), want.error) << label;
        EXPECT_EQ(SentCount(), before) << label;
        continue;
      }
      ASSERT_TRUE(sent) << label << ": " << sent.error().Message();
      const Message content = LastSent();
      std::string kind;
      const auto* m = MediaOf(content, &kind);
      ASSERT_NE(m, nullptr) << label << ": " << content.ShortDebugString();
      EXPECT_EQ(kind, want.kind) << label;
      EXPECT_EQ(FieldNumbers(*m), want.fields) << label << ": " << m->ShortDebugString();
      EXPECT_EQ(FieldNumbers(content).size(), 1u) << label << ": only the media record";
      EXPECT_EQ(Str(*m, "mimetype"), want.mimetype) << label;
      EXPECT_EQ(Num(*m, "fileLength"), c.bytes.size()) << label;
      for (const auto& [field, value] : want.numbers) EXPECT_EQ(Num(*m, field.c_str()), value) << label << " " << field;
      if (kind == "documentMessage") {
        EXPECT_EQ(Str(*m, "title"), want.title) << label;
        EXPECT_EQ(Str(*m, "fileName"), want.title) << label;
      }
      if (kind == "audioMessage") {
        EXPECT_EQ(Str(*m, "waveform").size(), 64u) << label;
      }
      // The stored blob opens with the key the message carries, and both hashes hold.
      const std::string enc_sha = Str(*m, "fileEncSHA256");
      auto stored = server_->Stored(AsBytes(enc_sha));
      ASSERT_TRUE(stored) << label;
      EXPECT_EQ(ToString(sim::BlobSha256(*stored)), enc_sha) << label;
      const std::string info = kind == "audioMessage"   ? "WhatsApp Audio Keys"
                               : kind == "videoMessage" ? "WhatsApp Video Keys"
                               : kind == "documentMessage" ? "WhatsApp Document Keys"
                                                           : "WhatsApp Image Keys";
      auto plain = sim::OpenStoredMedia(*stored, AsBytes(Str(*m, "mediaKey")), info);
      ASSERT_TRUE(plain) << label << ": " << plain.error().Message();
      EXPECT_EQ(*plain, c.bytes) << label;
      EXPECT_EQ(ToString(sim::BlobSha256(*plain)), Str(*m, "fileSHA256")) << label;
      EXPECT_NE(Str(*m, "URL"), "") << label;
      EXPECT_EQ(Str(*m, "directPath").rfind("/", 0), 0u) << label;
    }
  }
}

TEST_F(SendFileTest, ACachedDocumentIsDescribedByItsName) {
  const types::JID alice = *types::ParseJID(kAlice);
  auto sent = send_file_bytes(*h_, Context(), alice, false, ToBytes("%PDF-1.7\n"s), "Quarterly report.pdf", true);
  ASSERT_TRUE(sent) << sent.error().Message();
  auto entry = h_->cachedMessages.FindByID(sent->ID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Message.conversation(), "Quarterly report");
  EXPECT_TRUE(entry->Source.IsFromMe);
  EXPECT_EQ(describe_cached_message(*h_, sent->ID), "message „Quarterly report“");
  // What went to the contact carries no text.
  EXPECT_FALSE(LastSent().has_conversation());
}

TEST_F(SendFileTest, AFileIsReadThroughItsDescriptorAfterItsNameIsGone) {
  const std::string path = (dir_.path() / "dcc-copy.png").string();
  const Bytes png = fx::Picture("png", 8, 8);
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());  // as BitlBee does at the first progress update
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  const std::string error =
      send_file(*h_, Context(), *types::ParseJID(kAlice), false, fd, "dcc-copy.png",
                [&](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); });
  ::close(fd);
  EXPECT_EQ(error, "");
  std::string kind;
  ASSERT_NE(MediaOf(LastSent(), &kind), nullptr);
  EXPECT_EQ(kind, "imageMessage");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST_F(SendFileTest, AFailedUploadNamesItsCause) {
  server_->AddRoute("/mms/", [](const sim::MediaRequest&) { return sim::RouteAnswer{507, "full", {}}; });
  auto sent = send_file_bytes(*h_, Context(), *types::ParseJID(kAlice), false, ToBytes("%PDF-1.7\n"s), "a.pdf", true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "failed to upload file: upload failed with status code 507");
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace kestrel::session
