// Received attachments offered as host file transfers: the user picks where to save, the download runs on the media
// lane into that file, with progress, and the transfer completes or fails when it ends.
#ifndef KESTREL_HOST_ATTACHMENT_XFER_H
#define KESTREL_HOST_ATTACHMENT_XFER_H

#include <purple.h>

#include "host/attachment_lines.h"

namespace kestrel::host {

// Offers the transfer; the record's handle now belongs to it (released once, when the transfer ends).
void OfferReceiveTransfer(PurpleConnection* gc, const SharedRecord& record, const lark_message* message);

}  // namespace kestrel::host

#endif
