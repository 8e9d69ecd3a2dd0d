// What the host program can show. BitlBee relays everything to IRC: no images, and markup only as far as its own
// stripping understands it.
#ifndef KESTREL_HOST_HOST_KIND_H
#define KESTREL_HOST_HOST_KIND_H

#include <purple.h>

// What begins a system or error line in BitlBee, where it would otherwise read as the contact's words.
inline constexpr char kBitlBeeNoticePrefix[] = "*** ";

// BitlBee names itself "BitlBee" when it starts libpurple.
gboolean lark_host_is_bitlbee(void);

// The markup a conversation write carries in this host, newly allocated. BitlBee strips markup of protocols that
// speak it, but knows only "<br>" and named entities: self-closing breaks and numeric entities are rewritten for it.
// Other hosts get a plain copy.
char* lark_markup_for_host(const char* text);

#endif
