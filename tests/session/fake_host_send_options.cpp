// The option keys and choices that sending and read receipts read, as the plugin exports them.
#include "session/lark_options.h"

extern "C" {

const char LARK_SEND_RECEIPT_OPTION[] = "send-receipt";
const char LARK_SEND_RECEIPT_CHOICE_IMMEDIATELY[] = "immediately";
const char LARK_SEND_RECEIPT_CHOICE_ON_INTERACT[] = "on-interact";
const char LARK_SEND_RECEIPT_CHOICE_ON_ANSWER[] = "on-answer";
const char LARK_ECHO_OPTION[] = "echo-sent-messages";
const char LARK_ECHO_CHOICE_INTERNAL[] = "internal";
const char LARK_ECHO_CHOICE_ON_SUCCESS[] = "on-success";
const char LARK_ECHO_CHOICE_IMMEDIATELY[] = "immediately";
const char LARK_EXPIRATION_OPTION[] = "message-expiration";
const char LARK_EMBED_MAX_FILE_SIZE_OPTION[] = "embed-max-file-size";
const char LARK_TRUSTED_URL_REGEX_OPTION[] = "trusted-url-regex";
const char LARK_TRUSTED_URL_REGEX_DEFAULT[] = "";
}
