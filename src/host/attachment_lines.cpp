/*
 * Keeps what a download needs after its message is gone, and writes the results into the
 * conversation. A handler copies the record first and shares it among its callbacks; when the
 * download ends they write an error, or the image and then the caption. The image mode is read
 * from the account at each use, so a change during a download counts. Lines carry the message's
 * own time and id, however late they are written.
 */
#include "host/attachment_lines.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <string.h>

#include "host/host_kind.h"
#include "host/record_handlers.h"
#include "session/lark_options.h"

namespace kestrel::host {

void RecordFree::operator()(lark_message* record) const { lark_free_message(record); }

// File name, extension, hash and size stay null or zero in the copy, so they must be read from the
// original. The handle's number is now in both records; whoever keeps the copy must zero one of
// them.
RecordCopy CopyAttachmentRecord(const lark_message* r) {
  RecordCopy copy(g_new0(lark_message, 1));
  copy->account = r->account;
  copy->senderJid = g_strdup(r->senderJid);
  copy->remoteJid = g_strdup(r->remoteJid);
  copy->text = g_strdup(r->text);
  copy->timestamp = r->timestamp;
  copy->isGroup = r->isGroup;
  copy->isOutgoing = r->isOutgoing;
  copy->name = g_strdup(r->name);
  copy->subtype = r->subtype;
  copy->messageId = g_strdup(r->messageId);
  copy->mimetype = g_strdup(r->mimetype);
  copy->download_handle = r->download_handle;
  return copy;
}

// std::function needs callables that can be copied, which a unique_ptr capture would prevent.
SharedRecord Shared(RecordCopy record) { return SharedRecord(record.release(), RecordFree()); }

const char* ImageMode(PurpleAccount* account) {
  const char* mode = purple_account_get_string(account, LARK_HANDLE_IMAGES_OPTION, LARK_HANDLE_IMAGES_CHOICE_BOTH);
  return mode != nullptr ? mode : LARK_HANDLE_IMAGES_CHOICE_BOTH;
}

// The comparison is exact, so a MIME type with parameters added does not match. The list is freed
// but not its formats, which belong to gdk-pixbuf.
bool IsInlineImage(const lark_message* record) {
  if (record->mimetype == nullptr || lark_host_is_bitlbee()) return false;
  bool found = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* it = formats; it != nullptr && !found; it = it->next) {
    gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(it->data));
    for (gchar** t = types; t != nullptr && *t != nullptr && !found; ++t) found = strcmp(*t, record->mimetype) == 0;
    g_strfreev(types);
  }
  g_slist_free(formats);
  return found;
}

void WriteLine(const lark_message* r, const char* text, PurpleMessageFlags flags) {
  lark_display_text_message(r->account, r->senderJid, r->remoteJid, text, static_cast<time_t>(r->timestamp),
                            r->isGroup, r->isOutgoing, r->name, flags, r->messageId);
}

void WriteCaption(const lark_message* record) {
  if (record->text != nullptr && *record->text != '\0') WriteLine(record, record->text, PurpleMessageFlags(0));
}

void ShowInlineImage(const lark_message* r, const char* path) {
  if (g_strcmp0(ImageMode(r->account), LARK_HANDLE_IMAGES_CHOICE_ATTACHMENT) == 0 || !IsInlineImage(r)) return;
  GStatBuf st;
  // Checked before reading, so that a huge file is never loaded. Exactly 16777216 bytes still
  // passes.
  if (g_stat(path, &st) != 0 || st.st_size <= 0 || static_cast<guint64>(st.st_size) > kMaxInlineImageBytes) return;
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path, &data, &size, nullptr)) return;
  // The file may have changed since the size was taken, so what was really read is checked again.
  if (size == 0 || size > kMaxInlineImageBytes) {
    g_free(data);
    return;
  }
  const int id = purple_imgstore_add_with_id(data, size, nullptr);  // takes data
  if (id < 1) return;
  char* line = g_strdup_printf("<img id=\"%u\"/>", static_cast<unsigned>(id));
  lark_display_text_message(r->account, r->senderJid, r->remoteJid, line, static_cast<time_t>(r->timestamp),
                            r->isGroup, r->isOutgoing, nullptr, PURPLE_MESSAGE_IMAGES, r->messageId);
  g_free(line);
  // Drops the reference that adding gave, only after the line naming the image by id has been
  // shown.
  purple_imgstore_unref_by_id(id);
}

}  // namespace kestrel::host
