// A linked handler whose uploads go over TLS to a simulated media host and whose sends are recorded, with helpers
// that read the one media record of a sent content.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linked_handler.h"
#include "protocol/media/client_adapter.h"
#include "protocol/media/media.h"
#include "tests/service/media/media_codec.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::session::testing {

using WAWebProtobufsE2E::Message;

// Lets a test send a file through a linked handler for real up to the upload, which goes over TLS
// to a simulated media host, while the finished message stops at a recording function instead of
// the network. A test then takes the message from LastSent, finds its media record with MediaOf
// and lets ExpectBlob fetch the stored upload, decrypt it and compare it with the original. Fields
// are read by name through reflection, so the same helpers serve every kind of medium. The list of
// sends is shared under a mutex.
inline constexpr char kAlice[] = "15550002222@s.whatsapp.net";

class FileSendTest : public LinkedHandlerTest {
 protected:
  void SetUp() override {
    LinkedHandlerTest::SetUp();
    // A failed ASSERT in the base class leaves only the base SetUp, so without this check the
    // steps below would run on a half-built handler.
    if (HasFatalFailure()) return;
    auto tls = sim::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().Message();
    auto server = sim::MediaServer::Start(*tls);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    ASSERT_TRUE(harness_.client);
    // The simulated host's certificate comes from a test authority, which the client has to be
    // told about before the first upload connects.
    harness_.client->Transport.extra_ca_pem = tls->ca_pem;
    script_ = sim::MediaConnScript::Install(*harness_.router, sim::MediaConnAnswer{{server_->host()}});
    adapter_ = std::make_unique<media::MediaClientAdapter>(*harness_.client);
    h_->media = std::make_shared<media::Media>(*adapter_);
    // Records the message and answers as a successful send would, with a fixed time. The lambda
    // holds this, so it must not be called once the fixture is gone.
    h_->outgoing.send = [this](const Context&, const types::JID& to, const Message& content,
                               const std::string& id) -> Result<SentMessage> {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back({to, content});
      SentMessage m;
      // The message is already in sent_ at this point, so the first generated ID ends in 1. Sends
      // that bring their own ID are counted too.
      m.ID = id.empty() ? "3EB0FILE" + std::to_string(sent_.size()) : id;
      m.Timestamp = types::Timestamp(std::chrono::seconds(1700000000));
      m.Sender = *types::ParseJID(kLinkedDevice);
      return m;
    };
  }
  void TearDown() override {
    // h_ belongs to the base class and would outlive this class's adapter_ and harness_, on which
    // the media object was built. The handler's reference is dropped while they still exist. h_
    // may be null when SetUp stopped early or a test reset it.
    if (h_) h_->media.reset();
    LinkedHandlerTest::TearDown();
  }

  // The stored blob opens with the key the message carries, and both hashes hold.
  void ExpectBlob(const google::protobuf::Message& media, const std::string& kind, ByteView want,
                  const std::string& label);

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
inline const google::protobuf::Message* MediaOf(const Message& m, std::string* kind) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (const char* name : {"imageMessage", "stickerMessage", "audioMessage", "videoMessage", "documentMessage"}) {
    const auto* f = d->FindFieldByName(name);
    if (f != nullptr && r->HasField(m, f)) {
      *kind = name;
      // The pointer leads into m, so the message has to be kept in a variable: calling this on the
      // temporary from LastSent would leave it dangling. When no field is set, the result is null
      // and *kind is left as it was.
      return &r->GetMessage(m, f);
    }
  }
  return nullptr;
}

// ListFields gives only the fields that are set, so a test can compare exactly which ones a
// message carries.
inline std::set<int> FieldNumbers(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::set<int> out;
  for (const auto* f : fields) out.insert(f->number());
  return out;
}

inline std::string Str(const google::protobuf::Message& m, const char* field) {
  const auto* f = m.GetDescriptor()->FindFieldByName(field);
  return f != nullptr ? m.GetReflection()->GetString(m, f) : "";
}
// Bools read as 1 or 0. An unknown name and a field of another type, such as a signed integer,
// both give 0.
inline uint64_t Num(const google::protobuf::Message& m, const char* field) {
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

// The upload is found by the hash of its encrypted bytes, as named in the message. A failed ASSERT
// returns from this helper only, so the calling test goes on.
inline void FileSendTest::ExpectBlob(const google::protobuf::Message& media, const std::string& kind, ByteView want,
                                     const std::string& label) {
  const google::protobuf::Message* m = &media;
  const Bytes expected(want.begin(), want.end());
  // The stored blob opens with the key the message carries, and both hashes hold.
  const std::string enc_sha = Str(*m, "fileEncSHA256");
  auto stored = server_->Stored(AsBytes(enc_sha));
  ASSERT_TRUE(stored) << label;
  EXPECT_EQ(ToString(sim::BlobSha256(*stored)), enc_sha) << label;
  // The key is derived with a string that differs by kind of medium. Stickers have none of their
  // own and fall under the image string.
  const std::string info = kind == "audioMessage"      ? "WhatsApp Audio Keys"
                           : kind == "videoMessage"    ? "WhatsApp Video Keys"
                           : kind == "documentMessage" ? "WhatsApp Document Keys"
                                                       : "WhatsApp Image Keys";
  auto plain = sim::OpenStoredMedia(*stored, AsBytes(Str(*m, "mediaKey")), info);
  ASSERT_TRUE(plain) << label << ": " << plain.error().Message();
  EXPECT_EQ(*plain, expected) << label;
  EXPECT_EQ(ToString(sim::BlobSha256(*plain)), Str(*m, "fileSHA256")) << label;
  EXPECT_NE(Str(*m, "URL"), "") << label;
  EXPECT_EQ(Str(*m, "directPath").rfind("/", 0), 0u) << label;
}

}  // namespace kestrel::session::testing
