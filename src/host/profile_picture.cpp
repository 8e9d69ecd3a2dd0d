// "profile_picture" records: the buddy's icon, and the picture's identity for the next request.
#include <purple.h>
#include <string.h>

#include "host/attachment_template.h"
#include "host/record_handlers.h"
#include "session/lark_options.h"

namespace {

void SetOrRemove(PurpleBlistNode* node, const char* key, const char* value) {
  if (value != nullptr) {
    purple_blist_node_set_string(node, key, value);
  } else {
    purple_blist_node_remove_setting(node, key);
  }
}

// Best effort: a picture that cannot be written is still shown as the icon.
void WritePictureFile(const char* path_template, const char* who, const char* display_name, const char* picture_id,
                      const void* data, size_t size) {
  const char* name = display_name != nullptr ? display_name : "";
  char* path = lark_attachment_fill_template(path_template, time(nullptr), "", "profile", ".jpg", who, who, name, name,
                                             picture_id, PURPLE_MESSAGE_RECV);
  char* dir = g_path_get_dirname(path);
  if (g_mkdir_with_parents(dir, 0755) == 0) {
    GError* error = nullptr;
    if (!g_file_set_contents(path, static_cast<const char*>(data), static_cast<gssize>(size), &error)) {
      purple_debug_warning("kestrel", "Cannot write profile picture of %s: %s\n", who, error->message);
      g_error_free(error);
    }
  }
  g_free(dir);
  g_free(path);
}

}  // namespace

void lark_handle_profile_picture(PurpleConnection* gc, lark_message* message) {
  if (gc == nullptr || message->remoteJid == nullptr) return;  // the caller frees what is left in the record
  PurpleAccount* account = purple_connection_get_account(gc);
  const char* who = message->remoteJid;

  const char* display_name = nullptr;
  PurpleBuddy* buddy = purple_find_buddy(account, who);
  if (buddy != nullptr) {
    PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
    SetOrRemove(node, "picture_id", message->messageId);
    SetOrRemove(node, "picture_date", message->text);
    const char* alias = purple_buddy_get_alias(buddy);
    if (alias != nullptr && *alias != '\0' && strchr(alias, '/') == nullptr) display_name = alias;
  }

  const char* path_template = purple_account_get_string(account, LARK_ATTACHMENT_PATH_TEMPLATE_OPTION, "");
  if (path_template != nullptr && *path_template != '\0' && message->blob != nullptr && message->blobsize > 0) {
    WritePictureFile(path_template, who, display_name, message->messageId, message->blob,
                     static_cast<size_t>(message->blobsize));
  }

  void* picture = message->blob;
  size_t size = static_cast<size_t>(message->blobsize);
  message->blob = nullptr;
  message->blobsize = 0;
  if (size == 0) {
    g_free(picture);  // no bytes: the host would keep neither icon nor buffer
    picture = nullptr;
  }
  purple_buddy_icons_set_for_user(account, who, picture, size, nullptr);
}
