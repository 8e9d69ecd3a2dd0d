// Protocol data of one host connection.
#ifndef KESTREL_HOST_CONNECTION_DATA_H
#define KESTREL_HOST_CONNECTION_DATA_H

#include <purple.h>
#include <stdint.h>

struct lark_connection_data {
  PurpleRoomlist* roomlist;  // the room list being filled, if any
  int64_t connected_at;      // login time minus one second; older records count as old messages
};

#endif
