#include "protocol/e2e/reporting_token.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "protocol/e2e/msg_secret.h"

namespace kestrel::e2e {
namespace {

// f: field number, m: the field is a message, s: the subfields kept of it.
constexpr std::string_view kReportingFieldsJSON = R"([
  {"f":1},
  {"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},
  {"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
  {"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
  {"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},
  {"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
  {"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},
  {"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
  {"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},
  {"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
  {"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},
  {"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},
  {"f":37,"s":[{"f":1,"m":true}]},
  {"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
  {"f":53,"s":[{"f":1,"m":true}]},
  {"f":55,"s":[{"f":1,"m":true}]},
  {"f":58,"s":[{"f":1,"m":true}]},
  {"f":59,"s":[{"f":1,"m":true}]},
  {"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
  {"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
  {"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
  {"f":74,"s":[{"f":1,"m":true}]},
  {"f":87,"s":[{"f":1,"m":true}]},
  {"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},
  {"f":92,"s":[{"f":1,"m":true}]},
  {"f":93,"s":[{"f":1,"m":true}]},
  {"f":94,"s":[{"f":1,"m":true}]}
])";

std::vector<reportingField> ParseFields(const nlohmann::json& list) {
  std::vector<reportingField> out;
  for (const auto& e : list) {
    reportingField f;
    f.FieldNumber = e.at("f").get<int>();
    f.IsMessage = e.value("m", false);
    if (e.contains("s")) f.Subfields = ParseFields(e.at("s"));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<uint64_t> ReadVarint(ByteView in, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    const uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

void WriteVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

const reportingField* FindField(const std::vector<reportingField>& fields, uint64_t number) {
  for (const auto& f : fields) {
    if (static_cast<uint64_t>(f.FieldNumber) == number) return &f;
  }
  return nullptr;
}

}  // namespace

const std::vector<reportingField>& ReportingFields() {
  static const std::vector<reportingField> fields = ParseFields(nlohmann::json::parse(kReportingFieldsJSON));
  return fields;
}

Bytes ReduceReportingContent(ByteView in, const std::vector<reportingField>& fields) {
  struct Kept {
    uint64_t number;
    Bytes bytes;
  };
  std::vector<Kept> kept;
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t start = pos;
    auto tag = ReadVarint(in, pos);
    if (!tag) return {};
    const uint64_t number = *tag >> 3;
    const uint64_t wire = *tag & 7;
    size_t body_start = pos;
    size_t end = pos;
    switch (wire) {
      case 0:
        if (!ReadVarint(in, pos)) return {};
        end = pos;
        break;
      case 1:
        end = pos + 8;
        break;
      case 5:
        end = pos + 4;
        break;
      case 2: {
        auto len = ReadVarint(in, pos);
        if (!len || *len > in.size() - pos) return {};
        body_start = pos;
        end = pos + *len;
        break;
      }
      default:
        return {};
    }
    if (end > in.size()) return {};
    pos = end;
    const reportingField* field = FindField(fields, number);
    if (field == nullptr) continue;
    if (wire == 2 && (field->IsMessage || !field->Subfields.empty())) {
      Bytes reduced = ReduceReportingContent(in.subspan(body_start, end - body_start), field->Subfields);
      if (reduced.empty()) continue;
      Bytes encoded;
      WriteVarint(encoded, *tag);
      WriteVarint(encoded, reduced.size());
      encoded.insert(encoded.end(), reduced.begin(), reduced.end());
      kept.push_back({number, std::move(encoded)});
    } else {
      kept.push_back({number, Bytes(in.begin() + static_cast<std::ptrdiff_t>(start),
                                    in.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.number < b.number; });
  Bytes out;
  for (const auto& k : kept) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  return out;
}

Result<binary::Node> getMessageReportingToken(ByteView plaintext, const WAWebProtobufsE2E::Message& message,
                                              const std::string& id, const types::JID& chat, const types::JID& sender) {
  const std::string& secret = message.messagecontextinfo().messagesecret();
  if (secret.empty()) return Fail(Error::New("message has no secret for a reporting token"));
  auto key = generateMsgSecretKey(kUseReportToken, id, sender, chat, ToBytes(secret));
  if (!key) return Fail(key.error());
  const Bytes content = ReduceReportingContent(plaintext, ReportingFields());
  auto mac = crypto::HmacSha256(key->key, content);
  if (!mac) return Fail(mac.error());
  binary::AttrMap attrs;
  attrs["v"] = std::string("2");
  binary::Node token{"reporting_token", std::move(attrs), Bytes(mac->begin(), mac->begin() + 16)};
  return binary::Node{"reporting", {}, binary::Nodes{std::move(token)}};
}

}  // namespace kestrel::e2e
