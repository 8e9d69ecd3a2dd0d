// What the attachment paths share: the record copy they keep, the lines they write into the conversation, and the
// inline image.
#ifndef KESTREL_HOST_ATTACHMENT_LINES_H
#define KESTREL_HOST_ATTACHMENT_LINES_H

#include <purple.h>

#include <memory>

#include "session/lark_message.h"

namespace kestrel::host {

// Files larger than this are not read to be shown inline.
inline constexpr gsize kMaxInlineImageBytes = 16 * 1024 * 1024;

struct RecordFree {
  void operator()(lark_message* record) const;
};
using RecordCopy = std::unique_ptr<lark_message, RecordFree>;
using SharedRecord = std::shared_ptr<lark_message>;

// The transfer record: copies of account, addresses, caption, time, flags, name, subtype, id, MIME type and handle.
RecordCopy CopyAttachmentRecord(const lark_message* record);
SharedRecord Shared(RecordCopy record);

// "handle-images": "both", "inline" or "xfer".
const char* ImageMode(PurpleAccount* account);
// An image for the host: gdk-pixbuf reads its MIME type. Never in BitlBee, which cannot show images.
bool IsInlineImage(const lark_message* record);

void WriteLine(const lark_message* record, const char* text, PurpleMessageFlags flags);
// The caption, when there is one, as an ordinary line.
void WriteCaption(const lark_message* record);
// The file as an inline image, when the mode allows and it is an image the host reads.
void ShowInlineImage(const lark_message* record, const char* path);

}  // namespace kestrel::host

#endif
