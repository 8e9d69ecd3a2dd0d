#include "protocol/media/downloadable.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace kestrel::media {
namespace {

using google::protobuf::FieldDescriptor;

const FieldDescriptor* Field(const google::protobuf::Message& msg, const char* name, FieldDescriptor::CppType type) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != type) return nullptr;
  if (!msg.GetReflection()->HasField(msg, f)) return nullptr;
  return f;
}

std::string Text(const google::protobuf::Message& msg, const char* name) {
  const FieldDescriptor* f = Field(msg, name, FieldDescriptor::CPPTYPE_STRING);
  return f ? msg.GetReflection()->GetString(msg, f) : std::string();
}

Bytes Blob(const google::protobuf::Message& msg, const char* name) { return ToBytes(Text(msg, name)); }

std::optional<uint64_t> Length(const google::protobuf::Message& msg) {
  for (const char* name : {"fileLength", "fileSizeBytes"}) {
    if (const FieldDescriptor* f = Field(msg, name, FieldDescriptor::CPPTYPE_UINT64)) {
      return msg.GetReflection()->GetUInt64(msg, f);
    }
  }
  return std::nullopt;
}

}  // namespace

Downloadable FromMessage(const google::protobuf::Message& msg) {
  Downloadable d;
  d.TypeName = "*" + msg.GetDescriptor()->full_name();
  d.DirectPath = Text(msg, "directPath");
  d.MediaKey = Blob(msg, "mediaKey");
  d.FileSHA256 = Blob(msg, "fileSHA256");
  d.FileEncSHA256 = Blob(msg, "fileEncSHA256");
  d.FileLength = Length(msg);
  d.Type = MediaTypeForMessage(msg);
  return d;
}

}  // namespace kestrel::media
