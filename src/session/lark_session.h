/* Entry points of the session side. The host layer calls them on its main loop only; account and texts belong to the
 * host and are copied on entry. Returned texts are malloc'd and freed by the caller with g_free; arrays of texts with
 * g_strfreev. */
#ifndef KESTREL_SESSION_LARK_SESSION_H
#define KESTREL_SESSION_LARK_SESSION_H

#include <stdint.h>

#include "session/lark_message.h"

#ifdef __cplusplus
extern "C" {
#endif

void lark_session_login(PurpleAccount* account, const char* user_dir, const char* username, const char* credentials,
                        const char* proxy_address);
void lark_session_close(PurpleAccount* account, const char* user_dir, const char* username);
void lark_session_logout(PurpleAccount* account);
void lark_session_send_typing(PurpleAccount* account, const char* who, int typing);
int lark_session_send_message(PurpleAccount* account, const char* who, const char* message, int is_group);
/* Sends the file synchronously (upload and send hold the caller); the error text, or an empty text on success. */
char* lark_session_send_file(PurpleAccount* account, const char* who, const char* path);
/* How a file being sent reports back, from the account's upload lane, never on the main loop; the host hands what
 * they say over to its main loop itself. progress: bytes of the upload sent so far, of total. done: exactly once per
 * started send; error is null on success, else an allocated text that the callee frees with g_free. */
typedef void (*lark_send_file_progress)(void* user_data, uint64_t sent, uint64_t total);
typedef void (*lark_send_file_done)(void* user_data, char* error);
/* Opens the file now (it may be unlinked as soon as this returns) and sends it on the account's upload lane to who
 * (a group when is_group). Null when it started, with *key naming it for a cancel; else the allocated error text,
 * and neither callback runs. progress may be null. */
char* lark_session_start_send_file(PurpleAccount* account, const char* who, const char* path, int is_group,
                                   lark_send_file_progress progress, lark_send_file_done done, void* user_data,
                                   uint64_t* key);
/* Stops the upload of a send; a send whose upload has ended goes on. */
void lark_session_cancel_send_file(PurpleAccount* account, uint64_t key);
/* How a download reports back. Both run on the account's media lane, never on the main loop; the host hands what
 * they say over to its main loop itself. progress: the plaintext bytes verified so far (in a temporary file beside
 * the destination, not yet at it). done: exactly once per started download; error is null when the verified file is
 * at the destination, else an allocated text ("Failed to download attachment due to %v") that the callee frees with
 * g_free. */
typedef void (*lark_download_progress)(void* user_data, uint64_t bytes);
typedef void (*lark_download_done)(void* user_data, char* error);
/* Starts the download of the handle's attachment to path on the account's media lane and returns at once. Null when
 * it started (done follows exactly once, also when the download is cancelled or the account closes), else the
 * allocated error text, and neither callback runs. A null path returns null and starts nothing. progress may be
 * null. */
char* lark_session_download_attachment(PurpleAccount* account, const char* path, uint64_t download_handle,
                                       lark_download_progress progress, lark_download_done done, void* user_data);
/* Ends the running or waiting download of the handle; its done reports the cancellation. */
void lark_session_cancel_download(PurpleAccount* account, uint64_t download_handle);
/* Releases the handle; unknown and released handles do nothing. */
void lark_session_delete_handle(uint64_t download_handle);
void lark_session_mark_read_conversation(PurpleAccount* account, const char* who);
// The host has handled the incoming "text" record with this message id: written into its conversation, or dropped
// on purpose. Never waits.
void lark_session_message_shown(PurpleAccount* account, const char* message_id);
void lark_session_send_presence(PurpleAccount* account, const char* presence_id);
void lark_session_subscribe_presence(PurpleAccount* account, const char* who);
char** lark_session_query_group_participants(PurpleAccount* account, const char* group);
void lark_session_query_groups(PurpleAccount* account);
void lark_session_get_contacts(PurpleAccount* account, int full_refresh);
void lark_session_request_profile_picture(PurpleAccount* account, const char* who, const char* picture_date,
                                          const char* picture_id);
char* lark_session_get_display_name(PurpleAccount* account, const char* who);
/* 1 when name is one of the names the device store holds for the contact (full, first, business or push name). */
int lark_session_contact_has_name(PurpleAccount* account, const char* who, const char* name);
char* lark_session_url_from_local_path(const char* path);

#ifdef __cplusplus
}
#endif

#endif
