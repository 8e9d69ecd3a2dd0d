// "attachment" records: shown inline from a temporary file, saved where the path template says (with alias links
// and a link line), or offered as a receive transfer. Downloads run on the account's media lane; what follows them
// runs here on the main loop when they end.
#include <glib/gstdio.h>
#include <purple.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "host/attachment_download.h"
#include "host/attachment_lines.h"
#include "host/attachment_template.h"
#include "host/attachment_xfer.h"
#include "host/record_handlers.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace kestrel::host {
namespace {

using Download = std::unique_ptr<AttachmentDownload>;

// The handle is only copied here: the record keeps it, and the callbacks release it through the
// record. They must be set before Start. on_progress stays empty, so these downloads show nothing
// until they end.
Download NewDownload(const SharedRecord& record, std::string path) {
  auto d = std::make_unique<AttachmentDownload>();
  d->account = record->account;
  d->handle = record->download_handle;
  d->path = std::move(path);
  return d;
}

// Zero means that no handle is held, so a second call on the same record does nothing. Completion,
// a dropped download and a failed start each release through the shared record.
void ReleaseHandle(lark_message* record) {
  if (record->download_handle == 0) return;
  lark_session_delete_handle(record->download_handle);
  record->download_handle = 0;
}

// Starts d, or reports why it could not start as an error line.
void Start(Download d, const SharedRecord& record, const std::function<void()>& after_failure) {
  // d gives up ownership only after a successful start, when the completion deletes the download.
  // That completion is an idle source on this same main loop, so it cannot run before the release.
  // After a failed start no callback runs, so handle and temporary file are dealt with here, and d
  // frees the download on return.
  char* error = nullptr;
  AttachmentDownload* raw = d.get();
  if (StartAttachmentDownload(raw, &error)) {
    (void)d.release();
    return;
  }
  ReleaseHandle(record.get());
  WriteLine(record.get(), error, PURPLE_MESSAGE_ERROR);
  g_free(error);
  if (after_failure) after_failure();
}

// The picture is on disk only between download and display. Success, failure, a closed account and
// a failed start all end in the same removal of the temporary file.
void InlineOnly(const SharedRecord& record, const lark_message* message) {
  char* pattern = g_strdup_printf("whatsapp_image_XXXXXX%s", message->extension != nullptr ? message->extension : "");
  gchar* name = nullptr;
  GError* error = nullptr;
  // The call creates the file, which reserves the name; the download later needs just the path, so
  // the descriptor is closed. An extension with a "/" makes it fail, and then no download starts.
  const int fd = g_file_open_tmp(pattern, &name, &error);
  g_free(pattern);
  if (fd < 0) {
    ReleaseHandle(record.get());
    char* line = g_strdup_printf("Failed to create a temporary file: %s", error != nullptr ? error->message : "");
    WriteLine(record.get(), line, PURPLE_MESSAGE_ERROR);
    g_free(line);
    if (error != nullptr) g_error_free(error);
    return;
  }
  close(fd);
  std::string path(name);
  g_free(name);
  Download d = NewDownload(record, path);
  auto remove = [path] { g_unlink(path.c_str()); };
  // Captured by value, since this function has long returned when the download ends. The file is
  // removed last because ShowInlineImage still has to read it.
  d->on_done = [record, path, remove](const char* failure) {
    ReleaseHandle(record.get());
    if (failure != nullptr) {
      WriteLine(record.get(), failure, PURPLE_MESSAGE_ERROR);
    } else {
      ShowInlineImage(record.get(), path.c_str());
      WriteCaption(record.get());
    }
    remove();
  };
  // The account closed first: clean up, but write nothing into the conversation.
  d->on_dropped = [record, remove] {
    ReleaseHandle(record.get());
    remove();
  };
  Start(std::move(d), record, remove);
}

// The sender's alias when it is a usable path part, else the address.
std::string SenderDisplayName(const lark_message* m) {
  const char* sender = m->senderJid != nullptr ? m->senderJid : "";
  PurpleBuddy* buddy = purple_find_buddy(m->account, sender);
  const char* alias = buddy != nullptr ? purple_buddy_get_alias(buddy) : nullptr;
  if (alias != nullptr && *alias != '\0' && strchr(alias, '/') == nullptr) return alias;
  return sender;
}

// In a direct chat the two addresses are equal for a received message, and the sender's name
// serves for both. Otherwise a chat's name is used on the same terms as an alias: not empty and
// without "/", else the address.
std::string ConversationDisplayName(const lark_message* m, const std::string& sender_display) {
  const char* remote = m->remoteJid != nullptr ? m->remoteJid : "";
  if (g_strcmp0(m->remoteJid, m->senderJid) == 0) return sender_display;
  PurpleChat* chat = purple_blist_find_chat(m->account, remote);
  const char* name = chat != nullptr ? purple_chat_get_name(chat) : nullptr;
  if (name != nullptr && *name != '\0' && strchr(name, '/') == nullptr) return name;
  return remote;
}

// The template filled for this record, with the given remote and sender values.
std::string Fill(const char* path_template, const lark_message* m, const char* remote, const char* sender,
                 const std::string& title, const std::string& name) {
  // Only an exact match of the sender's address with the account's user name counts as sent; the
  // flag decides what $direction becomes.
  const bool sent = g_strcmp0(m->senderJid, purple_account_get_username(m->account)) == 0;
  char* filled = lark_attachment_fill_template(path_template, static_cast<time_t>(m->timestamp), m->hash_hex,
                                               m->filename, m->extension, remote, sender, title.c_str(),
                                               name.c_str(), m->messageId,
                                               sent ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_RECV);
  std::string out(filled);
  g_free(filled);
  return out;
}

// All paths and links are worked out now, from the full message, because the copied record lacks
// file name, extension and hash. The callbacks hold finished strings and never touch m.
void ToTemplate(const SharedRecord& record, const lark_message* m, const char* path_template) {
  PurpleAccount* account = m->account;
  const std::string name = SenderDisplayName(m);
  const std::string title = ConversationDisplayName(m, name);
  const std::string dest = Fill(path_template, m, m->remoteJid, m->senderJid, title, name);
  std::string alias;
  if (purple_account_get_bool(account, LARK_ATTACHMENT_SYMLINK_OPTION, TRUE)) {
    // Same template, but names stand in for the addresses: "/d/$remote/$hash" gives "/d/123/h" as
    // the destination and "/d/Family/h" as the alias. Without $remote or $sender both paths are
    // the same and no link comes of it.
    alias = Fill(path_template, m, title.c_str(), name.c_str(), title, name);
  }
  std::string link;
  const char* url_template = purple_account_get_string(account, LARK_ATTACHMENT_URL_TEMPLATE_OPTION, "");
  if (url_template != nullptr && *url_template != '\0') {
    link = Fill(url_template, m, m->remoteJid, m->senderJid, title, name);
  } else {
    char* url = lark_session_url_from_local_path(dest.c_str());
    link = url != nullptr ? url : "";
    g_free(url);
  }
  Download d = NewDownload(record, dest);
  d->on_done = [record, dest, alias, link](const char* failure) {
    ReleaseHandle(record.get());
    if (failure != nullptr) return WriteLine(record.get(), failure, PURPLE_MESSAGE_ERROR);
    // Links are made only after a successful download, when there is a file for them to point to.
    if (!alias.empty()) lark_create_symlinks_recurse(dest.c_str(), alias.c_str());
    // The link is shown as markup, so an "&" in it must become "&amp;".
    char* escaped = g_markup_escape_text(link.c_str(), -1);
    WriteLine(record.get(), escaped, PurpleMessageFlags(0));
    g_free(escaped);
    ShowInlineImage(record.get(), dest.c_str());
    WriteCaption(record.get());
  };
  d->on_dropped = [record] { ReleaseHandle(record.get()); };
  Start(std::move(d), record, nullptr);
}

}  // namespace
}  // namespace kestrel::host

// Walks both paths upwards in step and links from the top down, until either is a single character
// such as "/" or ".". For "/d/123/h" and "/d/Family/h", "/d" already exists and fails quietly,
// then "/d/Family" is linked to "/d/123". The last step finds "/d/Family/h" present through that
// link. Linking the file first would fail, as its directory would not exist yet.
void lark_create_symlinks_recurse(const char* target, const char* link) {
  if (target == nullptr || link == nullptr || strlen(target) <= 1 || strlen(link) <= 1) return;
  char* target_dir = g_path_get_dirname(target);
  char* link_dir = g_path_get_dirname(link);
  lark_create_symlinks_recurse(target_dir, link_dir);
  g_free(target_dir);
  g_free(link_dir);
  if (symlink(target, link) == 0) purple_debug_info("kestrel", "Created symlink „%s“ → „%s“.\n", link, target);
}

void lark_handle_attachment(PurpleConnection* gc, lark_message* message) {
  using namespace kestrel::host;
  if (gc == nullptr) return;  // the caller releases what is left in the record
  // From here on the handle is this handler's: the caller's release of the record must not release it again.
  SharedRecord record = Shared(CopyAttachmentRecord(message));
  // Must follow the copy, which takes the handle's value from this field.
  message->download_handle = 0;
  PurpleAccount* account = message->account;
  const char* mode = ImageMode(account);
  // Only "inline" skips the path template and the transfer. With the other modes an image is saved
  // or offered like any file, and ShowInlineImage decides at the end whether to show it too.
  if (IsInlineImage(message) && g_strcmp0(mode, LARK_HANDLE_IMAGES_CHOICE_INLINE) == 0) {
    return InlineOnly(record, message);
  }
  const char* path_template = purple_account_get_string(account, LARK_ATTACHMENT_PATH_TEMPLATE_OPTION, "");
  if (path_template != nullptr && *path_template != '\0') return ToTemplate(record, message, path_template);
  OfferReceiveTransfer(gc, record, message);
}
