// Attachment path templates: strftime conversions, then "$" variables, filled in one pass (a value that holds a
// variable's name keeps it as text).
#ifndef KESTREL_HOST_ATTACHMENT_TEMPLATE_H
#define KESTREL_HOST_ATTACHMENT_TEMPLATE_H

#include <purple.h>

// The filled template, allocated (g_free). Absent values count as empty. The direction is "sent" with the send flag,
// "received" with the receive flag, else empty. Values from the network cannot add or climb path components: "/"
// in them becomes "_", and a value of "." or ".." is replaced by underscores.
char* lark_attachment_fill_template(const char* path_template, time_t timestamp, const char* hash,
                                    const char* file_name, const char* extension, const char* remote,
                                    const char* sender, const char* title, const char* name, const char* message_id,
                                    PurpleMessageFlags direction);

#endif
