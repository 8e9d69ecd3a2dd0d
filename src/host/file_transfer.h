// Outgoing file transfers: "Send File" to a contact or a group. The start hands the file to the session, which
// uploads and sends it off the main loop and reports progress and the outcome back to it.
#ifndef KESTREL_HOST_FILE_TRANSFER_H
#define KESTREL_HOST_FILE_TRANSFER_H

#include <purple.h>

PurpleXfer* lark_new_xfer(PurpleConnection* gc, const char* who);
void lark_send_file(PurpleConnection* gc, const char* who, const char* file);
// The chat must exist and carry its address as conversation data "name"; otherwise nothing happens.
void lark_chat_send_file(PurpleConnection* gc, int id, const char* file);

#endif
