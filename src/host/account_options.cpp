#include "host/account_options.h"

#include <purple.h>

#include <array>

extern "C" {
const char LARK_DATABASE_ADDRESS_OPTION[] = "database-address";
const char LARK_DATABASE_ADDRESS_DEFAULT[] =
    "file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";
const char LARK_DEVICE_NAME_OPTION[] = "device-name";
const char LARK_DEVICE_NAME_DEFAULT[] = "purple-kestrel on %s";
const char LARK_SEND_RECEIPT_OPTION[] = "send-receipt";
const char LARK_SEND_RECEIPT_CHOICE_IMMEDIATELY[] = "immediately";
const char LARK_SEND_RECEIPT_CHOICE_ON_INTERACT[] = "on-interact";
const char LARK_SEND_RECEIPT_CHOICE_ON_ANSWER[] = "on-answer";
const char LARK_SEND_RECEIPT_CHOICE_NEVER[] = "never";
const char LARK_ECHO_OPTION[] = "echo-sent-messages";
const char LARK_ECHO_CHOICE_INTERNAL[] = "internal";
const char LARK_ECHO_CHOICE_ON_SUCCESS[] = "on-success";
const char LARK_ECHO_CHOICE_IMMEDIATELY[] = "immediately";
const char LARK_ECHO_CHOICE_NEVER[] = "never";
const char LARK_EXPIRATION_OPTION[] = "message-expiration";
const char LARK_MESSAGE_CACHE_SIZE_OPTION[] = "message-cache-size";
const char LARK_QRCODE_SIZE_OPTION[] = "qrcode-size";
const char LARK_ATTACHMENT_PATH_TEMPLATE_OPTION[] = "attachment-path-template";
const char LARK_ATTACHMENT_PATH_TEMPLATE_DEFAULT[] = "";
const char LARK_ATTACHMENT_URL_TEMPLATE_OPTION[] = "attachment-url-template";
const char LARK_ATTACHMENT_URL_TEMPLATE_DEFAULT[] = "";
const char LARK_ATTACHMENT_SYMLINK_OPTION[] = "attachment-symlink";
const char LARK_EMBED_MAX_FILE_SIZE_OPTION[] = "embed-max-file-size";
const char LARK_TRUSTED_URL_REGEX_OPTION[] = "trusted-url-regex";
const char LARK_TRUSTED_URL_REGEX_DEFAULT[] = "";
const char LARK_ICONS_OPTION[] = "get-icons";
const char LARK_ICONS_CHOICE_NO[] = "no";
const char LARK_ICONS_CHOICE_PREVIEW[] = "preview";
const char LARK_ICONS_CHOICE_ORIGINAL[] = "original";
const char LARK_HANDLE_IMAGES_OPTION[] = "handle-images";
const char LARK_HANDLE_IMAGES_CHOICE_BOTH[] = "both";
const char LARK_HANDLE_IMAGES_CHOICE_INLINE[] = "inline";
const char LARK_HANDLE_IMAGES_CHOICE_ATTACHMENT[] = "xfer";
const char LARK_DISCARD_OLD_MESSAGES_OPTION[] = "discard-old-messages";
const char LARK_GROUP_IS_FILE_ORIGIN_OPTION[] = "group-is-file-origin";
const char LARK_FAKE_ONLINE_OPTION[] = "fake-online";
const char LARK_FETCH_CONTACTS_AFTER_LINKING_OPTION[] = "fetch-contacts-after-linking";
const char LARK_REQUEST_CONTACTS_AFTER_LOGIN_OPTION[] = "request-contacts-after-login";
const char LARK_UPDATE_BUDDY_ON_MESSAGE_OPTION[] = "update-buddy-on-message";
const char LARK_AUTO_JOIN_CHAT_OPTION[] = "autojoin-chats";
const char LARK_IGNORE_STATUS_BROADCAST_OPTION[] = "ignore-status-broadcast";
const char LARK_IGNORE_NEWSLETTERS_OPTION[] = "ignore-newsletters";
const char LARK_BRIDGE_COMPATIBILITY_OPTION[] = "bridge-compatibility";
const char LARK_DISPLAY_MESSAGE_ID_OPTION[] = "display-message-id";
const char LARK_CREDENTIALS_KEY[] = "credentials";
const char LARK_PRESENCE_OVERRIDE_KEY[] = "presence-override";
}

namespace kestrel::host {
namespace {

constexpr std::array kSendReceiptChoices{
    OptionChoice{"Immediately", LARK_SEND_RECEIPT_CHOICE_IMMEDIATELY},
    OptionChoice{"When interacting with conversation", LARK_SEND_RECEIPT_CHOICE_ON_INTERACT},
    OptionChoice{"When sending a reply", LARK_SEND_RECEIPT_CHOICE_ON_ANSWER},
    OptionChoice{"Never", LARK_SEND_RECEIPT_CHOICE_NEVER},
};
constexpr std::array kEchoChoices{
    OptionChoice{"Internal", LARK_ECHO_CHOICE_INTERNAL},
    OptionChoice{"On success", LARK_ECHO_CHOICE_ON_SUCCESS},
    OptionChoice{"Immediately", LARK_ECHO_CHOICE_IMMEDIATELY},
    OptionChoice{"Never", LARK_ECHO_CHOICE_NEVER},
};
constexpr std::array kIconsChoices{
    OptionChoice{"no", LARK_ICONS_CHOICE_NO},
    OptionChoice{"preview", LARK_ICONS_CHOICE_PREVIEW},
    OptionChoice{"original", LARK_ICONS_CHOICE_ORIGINAL},
};
constexpr std::array kHandleImagesChoices{
    OptionChoice{"download to user-defined location and show", LARK_HANDLE_IMAGES_CHOICE_BOTH},
    OptionChoice{"download to temporary location and show", LARK_HANDLE_IMAGES_CHOICE_INLINE},
    OptionChoice{"download to user-defined location only", LARK_HANDLE_IMAGES_CHOICE_ATTACHMENT},
};

constexpr OptionSpec Text(const char* key, const char* label, const char* fallback) {
  return {key, OptionKind::kText, label, fallback, 0, false, {}};
}
constexpr OptionSpec Integer(const char* key, const char* label, int fallback) {
  return {key, OptionKind::kInteger, label, nullptr, fallback, false, {}};
}
constexpr OptionSpec Boolean(const char* key, const char* label, bool fallback) {
  return {key, OptionKind::kBoolean, label, nullptr, 0, fallback, {}};
}
constexpr OptionSpec List(const char* key, const char* label, std::span<const OptionChoice> choices) {
  return {key, OptionKind::kList, label, nullptr, 0, false, choices};
}

constexpr std::array kOptions{
    Text(LARK_DATABASE_ADDRESS_OPTION, "Database address", LARK_DATABASE_ADDRESS_DEFAULT),
    Text(LARK_DEVICE_NAME_OPTION, "Device name", nullptr),
    List(LARK_SEND_RECEIPT_OPTION, "Send receipts", kSendReceiptChoices),
    List(LARK_ECHO_OPTION, "Echo sent messages", kEchoChoices),
    Integer(LARK_EXPIRATION_OPTION, "Message duration in days (0 to disable expiration)", 0),
    Integer(LARK_MESSAGE_CACHE_SIZE_OPTION, "Number of messages to cache", 0),
    Integer(LARK_QRCODE_SIZE_OPTION, "QR code size (pixels)", 256),
    Text(LARK_ATTACHMENT_PATH_TEMPLATE_OPTION, "Attachment file path template", LARK_ATTACHMENT_PATH_TEMPLATE_DEFAULT),
    Text(LARK_ATTACHMENT_URL_TEMPLATE_OPTION, "Attachment base url", LARK_ATTACHMENT_URL_TEMPLATE_DEFAULT),
    Boolean(LARK_ATTACHMENT_SYMLINK_OPTION, "Alias attachment directories with symlinks", true),
    Integer(LARK_EMBED_MAX_FILE_SIZE_OPTION, "Maximum linked file-size (MB)", 0),
    Text(LARK_TRUSTED_URL_REGEX_OPTION, "Linked file trusted URL regex", LARK_TRUSTED_URL_REGEX_DEFAULT),
    List(LARK_ICONS_OPTION, "Download user profile pictures", kIconsChoices),
    List(LARK_HANDLE_IMAGES_OPTION, "How to handle images", kHandleImagesChoices),
    Boolean(LARK_DISCARD_OLD_MESSAGES_OPTION, "Discard old messages", false),
    Boolean(LARK_GROUP_IS_FILE_ORIGIN_OPTION, "Treat group as the origin of files", true),
    Boolean(LARK_FAKE_ONLINE_OPTION, "Display offline contacts as away", true),
    Boolean(LARK_FETCH_CONTACTS_AFTER_LINKING_OPTION, "Fetch contacts from main device once after linking", true),
    Boolean(LARK_REQUEST_CONTACTS_AFTER_LOGIN_OPTION, "Update contacts every time after login", true),
    Boolean(LARK_UPDATE_BUDDY_ON_MESSAGE_OPTION, "Update buddy name when receiving a message", true),
    Boolean(LARK_AUTO_JOIN_CHAT_OPTION, "Automatically join all chats", false),
    Boolean(LARK_IGNORE_STATUS_BROADCAST_OPTION, "Ignore status broadcasts", true),
    Boolean(LARK_IGNORE_NEWSLETTERS_OPTION, "Ignore channel (newsletter) messages", true),
    Boolean(LARK_BRIDGE_COMPATIBILITY_OPTION, "Protocol bridge compatibility mode", false),
    Boolean(LARK_DISPLAY_MESSAGE_ID_OPTION, "Display message ID", false),
};

PurpleAccountOption* NewOption(const OptionSpec& spec) {
  switch (spec.kind) {
    case OptionKind::kText: {
      if (spec.text_default != nullptr)
        return purple_account_option_string_new(spec.label, spec.key, spec.text_default);
      char* device_name = DefaultDeviceName();
      PurpleAccountOption* option = purple_account_option_string_new(spec.label, spec.key, device_name);
      g_free(device_name);
      return option;
    }
    case OptionKind::kInteger:
      return purple_account_option_int_new(spec.label, spec.key, spec.int_default);
    case OptionKind::kBoolean:
      return purple_account_option_bool_new(spec.label, spec.key, spec.bool_default ? TRUE : FALSE);
    case OptionKind::kList: {
      GList* entries = nullptr;
      for (const OptionChoice& choice : spec.choices) {
        auto* pair = g_new0(PurpleKeyValuePair, 1);
        pair->key = g_strdup(choice.label);
        pair->value = g_strdup(choice.value);
        entries = g_list_append(entries, pair);
      }
      return purple_account_option_list_new(spec.label, spec.key, entries);
    }
  }
  return nullptr;
}

}  // namespace

std::span<const OptionSpec> AccountOptions() { return kOptions; }

char* DefaultDeviceName() { return g_strdup_printf(LARK_DEVICE_NAME_DEFAULT, g_get_host_name()); }

}  // namespace kestrel::host

GList* lark_add_account_options(GList* list) {
  for (const kestrel::host::OptionSpec& spec : kestrel::host::AccountOptions()) {
    list = g_list_append(list, kestrel::host::NewOption(spec));
  }
  return list;
}
