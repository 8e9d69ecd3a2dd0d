// "attachment" records: not handled yet. The caller releases the download handle.
#include <purple.h>

#include "host/record_handlers.h"

void lark_handle_attachment(PurpleConnection*, lark_message*) {
  purple_debug_info("kestrel", "Attachments are not handled yet.\n");
}
