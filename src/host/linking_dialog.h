// The dialog that shows the pairing code and the QR code while the device is not linked yet.
#ifndef KESTREL_HOST_LINKING_DIALOG_H
#define KESTREL_HOST_LINKING_DIALOG_H

#include <purple.h>

#include "session/lark_message.h"

// Takes the record's PNG out of it.
void lark_show_linking_dialog(PurpleConnection* gc, lark_message* message);
void lark_close_linking_dialog(PurpleAccount* account);

#endif
