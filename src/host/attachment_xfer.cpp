#include "host/attachment_xfer.h"

#include <glib/gstdio.h>
#include <purple.h>

#include <memory>
#include <string>

#include "host/attachment_download.h"
#include "host/host_kind.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace kestrel::host {
namespace {

// The transfer's private data.
struct IncomingTransfer {
  SharedRecord record;
  bool running = false;  // a download is on the lane; it holds a reference of the transfer
  bool ended = false;    // the transfer ended while the download ran: the download's end finishes the clean-up
};

IncomingTransfer* Of(PurpleXfer* xfer) { return static_cast<IncomingTransfer*>(xfer->data); }

void ReleaseAndForget(PurpleXfer* xfer) {
  IncomingTransfer* t = Of(xfer);
  if (t == nullptr) return;
  if (t->record->download_handle != 0) {
    lark_session_delete_handle(t->record->download_handle);
    t->record->download_handle = 0;
  }
  delete t;
  xfer->data = nullptr;
}

// End, denial and cancellation. A running download is stopped first; its handle goes once it has stopped.
void CleanUp(PurpleXfer* xfer) {
  IncomingTransfer* t = Of(xfer);
  if (t == nullptr) return;
  if (t->running) {
    t->ended = true;
    lark_session_cancel_download(purple_xfer_get_account(xfer), t->record->download_handle);
    return;
  }
  ReleaseAndForget(xfer);
}

void Init(PurpleXfer* xfer) { purple_xfer_start(xfer, -1, nullptr, 0); }

// A denial that arrives once the download runs comes from a save dialog that runs its cancel action as it closes
// after the user chose a file (Finch does). That action marks the transfer cancelled first and, after the denial,
// drops the dialog's reference as well as the denial's own. The transfer goes on: only a cancel stops it.
void Denied(PurpleXfer* xfer) {
  IncomingTransfer* t = Of(xfer);
  if (t == nullptr || !t->running || purple_xfer_get_status(xfer) != PURPLE_XFER_STATUS_CANCEL_LOCAL) {
    CleanUp(xfer);
    return;
  }
  xfer->status = PURPLE_XFER_STATUS_STARTED;
  purple_xfer_ref(xfer);
  purple_xfer_ref(xfer);
}

void Fail(PurpleXfer* xfer, const char* text) {
  purple_xfer_error(purple_xfer_get_type(xfer), purple_xfer_get_account(xfer), purple_xfer_get_remote_user(xfer),
                    text);
  purple_xfer_cancel_local(xfer);
}

// The download stopped: error is null on success; dropped when the account closed meanwhile.
void Finish(PurpleXfer* xfer, const char* error, bool dropped) {
  IncomingTransfer* t = Of(xfer);
  const std::string local = purple_xfer_get_local_filename(xfer) != nullptr ? purple_xfer_get_local_filename(xfer) : "";
  if (t != nullptr) t->running = false;
  if (t == nullptr || t->ended || dropped || purple_xfer_is_canceled(xfer)) {
    // Nothing to show any more; the file the host made for it goes too.
    if (!local.empty()) g_unlink(local.c_str());
    if (t != nullptr && t->ended) {
      ReleaseAndForget(xfer);
    } else if (!purple_xfer_is_canceled(xfer)) {
      purple_xfer_cancel_local(xfer);
    }
  } else if (error != nullptr) {
    if (!local.empty()) g_unlink(local.c_str());
    Fail(xfer, error);
  } else {
    SharedRecord record = t->record;
    GStatBuf st;
    const goffset size = g_stat(local.c_str(), &st) == 0 ? st.st_size : static_cast<goffset>(purple_xfer_get_size(xfer));
    purple_xfer_set_size(xfer, size);
    purple_xfer_set_bytes_sent(xfer, size);
    // BitlBee opens the file at the first progress it sees: only now is it whole.
    purple_xfer_update_progress(xfer);
    purple_xfer_set_completed(xfer, TRUE);
    purple_xfer_end(xfer);
    ShowInlineImage(record.get(), local.c_str());
    WriteCaption(record.get());
  }
  purple_xfer_unref(xfer);
}

void Start(PurpleXfer* xfer) {
  IncomingTransfer* t = Of(xfer);
  if (t == nullptr) return;
  auto d = std::make_unique<AttachmentDownload>();
  d->account = purple_xfer_get_account(xfer);
  d->handle = t->record->download_handle;
  d->path = purple_xfer_get_local_filename(xfer) != nullptr ? purple_xfer_get_local_filename(xfer) : "";
  const bool bitlbee = lark_host_is_bitlbee();
  d->on_progress = [xfer, bitlbee](uint64_t bytes) {
    if (bitlbee || purple_xfer_is_canceled(xfer) || purple_xfer_is_completed(xfer)) return;
    purple_xfer_set_bytes_sent(xfer, static_cast<size_t>(bytes));
    purple_xfer_update_progress(xfer);
  };
  d->on_done = [xfer](const char* error) { Finish(xfer, error, false); };
  d->on_dropped = [xfer] { Finish(xfer, nullptr, true); };
  purple_xfer_ref(xfer);
  t->running = true;
  char* error = nullptr;
  if (StartAttachmentDownload(d.get(), &error)) {
    (void)d.release();
    return;
  }
  t->running = false;
  purple_xfer_unref(xfer);
  if (!d->path.empty()) g_unlink(d->path.c_str());
  Fail(xfer, error);
  g_free(error);
}

}  // namespace

void OfferReceiveTransfer(PurpleConnection* gc, const SharedRecord& record, const lark_message* m) {
  PurpleAccount* account = purple_connection_get_account(gc);
  const char* who = purple_account_get_bool(account, LARK_GROUP_IS_FILE_ORIGIN_OPTION, TRUE) ? m->remoteJid
                                                                                              : m->senderJid;
  PurpleXfer* xfer = purple_xfer_new(account, PURPLE_XFER_RECEIVE, who != nullptr ? who : "");
  const char* base = m->filename != nullptr && *m->filename != '\0' ? m->filename : m->hash_hex;
  char* name = g_strdup_printf("%s%s", base != nullptr ? base : "", m->extension != nullptr ? m->extension : "");
  purple_xfer_set_filename(xfer, name);
  g_free(name);
  purple_xfer_set_size(xfer, static_cast<size_t>(m->filesize));
  xfer->data = new IncomingTransfer{record};
  purple_xfer_set_init_fnc(xfer, Init);
  purple_xfer_set_start_fnc(xfer, Start);
  purple_xfer_set_end_fnc(xfer, CleanUp);
  purple_xfer_set_request_denied_fnc(xfer, Denied);
  purple_xfer_set_cancel_recv_fnc(xfer, CleanUp);
  purple_xfer_request(xfer);
}

}  // namespace kestrel::host
