// Sending from the host: IMs and chat lines, commands included.
#ifndef KESTREL_HOST_SEND_H
#define KESTREL_HOST_SEND_H

#include <purple.h>

int lark_send_im(PurpleConnection* gc, const char* who, const char* message, PurpleMessageFlags flags);
int lark_send_chat(PurpleConnection* gc, int id, const char* message, PurpleMessageFlags flags);

#endif
