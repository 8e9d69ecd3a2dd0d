/* The record by which the session side reports to the host layer, and the host services the session side may call
 * from any of its threads. Plain C so both sides agree on the layout. */
#ifndef KESTREL_SESSION_LARK_MESSAGE_H
#define KESTREL_SESSION_LARK_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host account stays opaque here; only the host layer looks inside. */
typedef struct _PurpleAccount PurpleAccount;

enum lark_message_type {
  LARK_MESSAGE_NONE = 0,
  LARK_MESSAGE_ERROR = 1,
  LARK_MESSAGE_LOG = 2,
  LARK_MESSAGE_LOGIN = 3,
  LARK_MESSAGE_PAIRING_SUCCEEDED = 4,
  LARK_MESSAGE_CREDENTIALS = 5,
  LARK_MESSAGE_CONNECTED = 6,
  LARK_MESSAGE_DISCONNECTED = 7,
  LARK_MESSAGE_SYSTEM = 8,
  LARK_MESSAGE_NAME = 9,
  LARK_MESSAGE_PRESENCE = 10,
  LARK_MESSAGE_TYPING = 11,
  LARK_MESSAGE_TYPING_STOPPED = 12,
  LARK_MESSAGE_TEXT = 13,
  LARK_MESSAGE_ATTACHMENT = 14,
  LARK_MESSAGE_PROFILE_PICTURE = 15,
  LARK_MESSAGE_GROUP = 16,
  LARK_MESSAGE_TYPE_MAX = LARK_MESSAGE_GROUP
};

/* Texts are malloc'd by the sender; once handed to lark_process_message_bridge the host layer owns them, the
 * participant array and the blob. Unused fields are null or zero. */
struct lark_message {
  PurpleAccount* account;
  char* remoteJid;
  char* senderJid;
  char* messageId;
  char* text;
  char* pairing_code;
  char* pairing_qrdata;
  char* pairing_qrterminal;
  char* name;
  void* blob;
  uint64_t blobsize;
  int64_t timestamp;
  char** participants;
  int8_t msgtype;
  int8_t subtype;
  int8_t isGroup;
  int8_t isOutgoing;
  char* filename;
  char* extension;
  char* mimetype;
  char* hash_hex;
  uint64_t filesize;
  uint64_t download_handle;
};

/* Both sides are built separately from this header; a moved field would silently shift every later one. */
#if UINTPTR_MAX == 0xffffffffffffffffu
#if defined(__cplusplus)
#define LARK_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LARK_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#ifdef LARK_LAYOUT_ASSERT
LARK_LAYOUT_ASSERT(sizeof(struct lark_message) == 160, "lark_message must keep its 160-byte layout");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, blob) == 72, "lark_message.blob moved");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, participants) == 96, "lark_message.participants moved");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, msgtype) == 104, "lark_message.msgtype moved");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, isOutgoing) == 107, "lark_message.isOutgoing moved");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, filename) == 112, "lark_message.filename moved");
LARK_LAYOUT_ASSERT(offsetof(struct lark_message, download_handle) == 152, "lark_message.download_handle moved");
#undef LARK_LAYOUT_ASSERT
#endif
#endif

/* Copies the record and schedules its dispatch on the host's main loop; returns at once. Any thread. */
void lark_process_message_bridge(struct lark_message message);

/* Frees the texts, the participant array and the record itself, not the blob. */
void lark_free_message(struct lark_message* message);

/* 1 while the account has a host connection (connecting or connected), else 0. Any thread; never waits for the main
 * loop. */
int lark_account_exists(PurpleAccount* account);

/* The buddy's alias as the host shows it, or null when the account has no such buddy. Any thread. The result is
 * malloc'd; the caller frees it with g_free or free. */
char* lark_blist_get_alias(PurpleAccount* account, const char* who);

/* A copy of the bytes the host's image store keeps under id, malloc'd (the caller frees it), with their count in
 * size; null when the store has no such image. Main loop only. */
void* lark_image_store_copy(int id, uint64_t* size);

/* 1 when the host writes debug lines of this level (1 misc, 2 info, 3 warning, 4 error) into its debug log, else
 * 0. Any thread; a flag the main loop keeps current, so it never touches libpurple. */
int lark_log_enabled(int level);

/* Account-setting readers. Any thread; they return the fallback when the account has no connection or the setting
 * was never stored. Texts are malloc'd copies (null only for a null fallback); the caller frees them. */
int purple_get_int(PurpleAccount* account, const char* key, int fallback);
int purple_get_bool(PurpleAccount* account, const char* key, int fallback);
char* purple_get_string(PurpleAccount* account, const char* key, const char* fallback);
/* The buddy alias of who, or a copy of who when there is none. */
char* purple_get_alias(PurpleAccount* account, const char* who);
/* The "device-name" setting, falling back to "purple-kestrel on <host name>". */
char* purple_get_device_name(PurpleAccount* account);

#ifdef __cplusplus
}
#endif

#endif
