#include "protocol/core/types/proto_text.h"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace kestrel::types {
namespace {

class MaskingPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintBytes(const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* gen) const override {
    (void)value;
    gen->PrintLiteral("\"[redacted]\"");
  }
};

}  // namespace

std::string ProtoString(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetDefaultFieldValuePrinter(new MaskingPrinter());  // the printer takes ownership
  std::string text;
  printer.PrintToString(m, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void FormatTo(std::string& out, const ProtoText& p, const FormatSpec& spec) {
  if (p.message == nullptr) {
    fmtdetail::FormatNil(out, spec);
    return;
  }
  std::string text = p.message->GetTypeName() + "{" + ProtoString(*p.message) + "}";
  FormatSpec plain = spec;
  plain.sharp = false;  // a record, not a text: never quoted
  fmtdetail::FormatString(out, text, plain);
}

}  // namespace kestrel::types
