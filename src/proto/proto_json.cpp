#include "proto/proto_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"

namespace kestrel::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Length of the valid UTF-8 sequence at the start of s, or 0 if it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(s);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, len));
        s.remove_prefix(len);
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

template <class T>
void AppendNumber(std::string& out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    // JSON has no non-finite numbers; these are the texts protobuf's parser reads back.
    if (std::isnan(value)) {
      out.append("\"NaN\"");
      return;
    }
    if (std::isinf(value)) {
      out.append(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
      return;
    }
  }
  char buf[64];
  // Shortest form that reads back to the same value.
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, result.ptr);
}

void AppendMessage(std::string& out, const Message& message);

// One value of field: the singular value when index is negative, else element index.
void AppendValue(std::string& out, const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* r = message.GetReflection();
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendNumber(out, rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendNumber(out, rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append((rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendNumber(out, rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value = rep ? r->GetRepeatedStringReference(message, field, index, &scratch)
                                     : r->GetStringReference(message, field, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        out.push_back('"');
        out.append(Base64Encode(AsBytes(value)));
        out.push_back('"');
      } else {
        AppendJsonString(out, value);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendMessage(out, rep ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
      break;
  }
}

// Map entries become one object, as protobuf's own parser expects them.
void AppendMap(std::string& out, const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  const FieldDescriptor* key_field = field->message_type()->map_key();
  const FieldDescriptor* value_field = field->message_type()->map_value();
  out.push_back('{');
  const int n = r->FieldSize(message, field);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    const Message& entry = r->GetRepeatedMessage(message, field, i);
    if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      AppendValue(out, entry, key_field, -1);
    } else {
      std::string key;
      AppendValue(key, entry, key_field, -1);
      AppendJsonString(out, key);
    }
    out.push_back(':');
    AppendValue(out, entry, value_field, -1);
  }
  out.push_back('}');
}

void AppendMessage(std::string& out, const Message& message) {
  const Reflection* r = message.GetReflection();
  const auto* descriptor = message.GetDescriptor();
  out.push_back('{');
  bool first = true;
  // Declaration order, so the keys come out in the order of the schema.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated() ? r->FieldSize(message, field) == 0 : !r->HasField(message, field)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, field->name());
    out.push_back(':');
    if (field->is_map()) {
      AppendMap(out, message, field);
    } else if (field->is_repeated()) {
      out.push_back('[');
      const int n = r->FieldSize(message, field);
      for (int j = 0; j < n; ++j) {
        if (j > 0) out.push_back(',');
        AppendValue(out, message, field, j);
      }
      out.push_back(']');
    } else {
      AppendValue(out, message, field, -1);
    }
  }
  out.push_back('}');
}

}  // namespace

std::string MessageToJson(const google::protobuf::Message& message) {
  std::string out;
  AppendMessage(out, message);
  return out;
}

Status MessageFromJson(std::string_view json, google::protobuf::Message* out) {
  if (out == nullptr) return Fail(Error::New("no message to decode JSON into"));
  google::protobuf::util::JsonParseOptions options;
  // A cache written by a newer schema must still load.
  options.ignore_unknown_fields = true;
  try {
    const auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(json.data(), json.size()), out, options);
    if (!status.ok()) {
      out->Clear();
      return Fail(Errorf("failed to decode %s from JSON: %s", out->GetTypeName(), status.message().ToString()));
    }
  } catch (const std::exception& e) {
    out->Clear();
    return Fail(Errorf("failed to decode %s from JSON: %s", out->GetTypeName(), e.what()));
  }
  return Ok();
}

}  // namespace kestrel::proto
