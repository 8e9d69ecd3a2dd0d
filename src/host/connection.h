// The two ends of a host connection.
#ifndef KESTREL_HOST_CONNECTION_H
#define KESTREL_HOST_CONNECTION_H

#include <purple.h>

void lark_login(PurpleAccount* account) noexcept;
void lark_close(PurpleConnection* gc) noexcept;

#endif
