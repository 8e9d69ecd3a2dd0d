/*
 * Sends a file as a libpurple transfer while the session does the uploading. Once a file is
 * chosen, libpurple calls StartSend, which hands the session a Sending object. OnProgress and
 * OnDone fill that object and queue ShowProgress and Finish, so that the transfer is touched only
 * on the main loop. XferData belongs to the transfer and goes with its end, cancel or denial,
 * while a started Sending lives until Finish and so outlasts a cancel.
 */
#include "host/file_transfer.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "host/callback_guard.h"
#include "host/record_handlers.h"
#include "session/lark_session.h"

namespace {

// The transfer's private data while libpurple holds it.
struct XferData {
  bool is_group = false;
  bool sending = false;  // the session has the file and has not finished
  uint64_t key = 0;
};

// One started send, shared with the session's callbacks; it holds a reference to its transfer until it is done.
struct Sending {
  PurpleXfer* xfer = nullptr;
  PurpleAccount* account = nullptr;
  std::string who;
  std::string name;
  bool is_group = false;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> progress_queued{false};
  char* error = nullptr;  // written before the finish is queued, read by it
};

XferData* DataOf(PurpleXfer* xfer) { return static_cast<XferData*>(xfer->data); }

// Serves the end, denial and cancel paths. The cleared pointer lets a later DataOf see that the
// data is gone.
void FreeData(PurpleXfer* xfer) {
  delete DataOf(xfer);
  xfer->data = nullptr;
}

gboolean ShowProgress(gpointer user) {
  auto* s = static_cast<Sending*>(user);
  // Cleared before the counters are read, so that an update arriving meanwhile queues another run
  // instead of being lost.
  s->progress_queued = false;
  if (purple_xfer_get_status(s->xfer) == PURPLE_XFER_STATUS_STARTED && s->total > 0) {
    // The upload is of the encrypted file, a few bytes longer than the file itself.
    const size_t size = purple_xfer_get_size(s->xfer);
    // Scaled to the file's own size: 513 of 1026 uploaded bytes of a 1000-byte file show as 500.
    // The minimum caps a count that runs ahead of its total.
    const uint64_t sent = std::min<uint64_t>(s->sent.load(), s->total.load());
    purple_xfer_set_bytes_sent(s->xfer, static_cast<size_t>(static_cast<double>(sent) / s->total * size));
    purple_xfer_update_progress(s->xfer);
  }
  return G_SOURCE_REMOVE;
}

gboolean Finish(gpointer user) {
  auto* s = static_cast<Sending*>(user);
  kestrel::host::GuardedVoid("finish file transfer", [&] {
    PurpleXfer* xfer = s->xfer;
    // Cleared first, so that the cancel further down does not make CancelSend stop an upload that
    // is already over. The data is null when the transfer was cancelled before.
    if (XferData* d = DataOf(xfer)) d->sending = false;
    const bool cancelled = purple_xfer_is_canceled(xfer);
    if (s->error == nullptr && !cancelled) {
      purple_xfer_set_bytes_sent(xfer, purple_xfer_get_size(xfer));
      // purple_xfer_end treats a transfer not marked completed as cancelled, so the mark comes
      // first.
      purple_xfer_set_completed(xfer, TRUE);
      purple_xfer_end(xfer);
    } else if (s->error == nullptr) {
      // The cancel came after the upload: the message went out all the same, and the user should know.
      char* line = g_strdup_printf("The file „%s“ was sent: its upload had ended when the transfer was cancelled.",
                                   s->name.c_str());
      lark_display_text_message(s->account, nullptr, s->who.c_str(), line, time(nullptr), s->is_group, FALSE, nullptr,
                                PURPLE_MESSAGE_SYSTEM, nullptr);
      g_free(line);
    } else if (!cancelled) {
      purple_xfer_error(purple_xfer_get_type(xfer), s->account, s->who.c_str(), s->error);
      purple_xfer_cancel_local(xfer);
    }
  });
  // Outside the guard, so that the error text, the reference and the object are released even when
  // the body threw.
  g_free(s->error);
  purple_xfer_unref(s->xfer);
  delete s;
  return G_SOURCE_REMOVE;
}

// From the session's upload lane.
void OnProgress(void* user, uint64_t sent, uint64_t total) {
  auto* s = static_cast<Sending*>(user);
  s->sent = sent;
  s->total = total;
  // At most one ShowProgress waits at a time, however fast the reports come; it reads the newest
  // counters when it runs.
  if (!s->progress_queued.exchange(true)) g_idle_add(&ShowProgress, s);
}

// Takes over the error text, null on success. Finish deletes the object, so it is queued behind
// any progress already waiting, which still uses it.
void OnDone(void* user, char* error) {
  auto* s = static_cast<Sending*>(user);
  s->error = error;
  g_idle_add(&Finish, s);
}

void StartSend(PurpleXfer* xfer) {
  kestrel::host::GuardedVoid("start file transfer", [&] {
    XferData* d = DataOf(xfer);
    const char* file = purple_xfer_get_local_filename(xfer);
    auto* s = new Sending;
    s->xfer = xfer;
    s->account = purple_xfer_get_account(xfer);
    s->who = purple_xfer_get_remote_user(xfer);
    s->name = purple_xfer_get_filename(xfer) != nullptr ? purple_xfer_get_filename(xfer) : "";
    s->is_group = d != nullptr && d->is_group;
    // Keeps the transfer alive for the callbacks even if libpurple drops it after a cancel.
    purple_xfer_ref(xfer);
    uint64_t key = 0;
    char* error = lark_session_start_send_file(s->account, s->who.c_str(), file, s->is_group ? 1 : 0, &OnProgress,
                                               &OnDone, s, &key);
    // The upload did not start, so the reference and the object are given back here instead of in
    // Finish.
    if (error != nullptr) {
      purple_xfer_unref(xfer);
      delete s;
      purple_xfer_error(purple_xfer_get_type(xfer), purple_xfer_get_account(xfer), purple_xfer_get_remote_user(xfer),
                        error);
      g_free(error);
      purple_xfer_cancel_local(xfer);
      return;
    }
    // Still in time: Finish runs from the main loop, so not before this function returns.
    if (d != nullptr) {
      d->sending = true;
      d->key = key;
    }
    // No socket of libpurple's: the session moves the bytes and reports them.
    purple_xfer_start(xfer, -1, nullptr, 0);
  });
}

void CancelSend(PurpleXfer* xfer) {
  if (XferData* d = DataOf(xfer)) {
    if (d->sending) lark_session_cancel_send_file(purple_xfer_get_account(xfer), d->key);
  }
  FreeData(xfer);
}

void Request(PurpleXfer* xfer, const char* file) {
  if (file != nullptr && *file != '\0') {
    purple_xfer_request_accepted(xfer, file);
  } else {
    purple_xfer_request(xfer);
  }
}

}  // namespace

PurpleXfer* lark_new_xfer(PurpleConnection* gc, const char* who) {
  PurpleXfer* xfer = purple_xfer_new(purple_connection_get_account(gc), PURPLE_XFER_SEND, who);
  if (xfer == nullptr) return nullptr;
  xfer->data = new XferData;
  purple_xfer_set_init_fnc(xfer, &StartSend);
  purple_xfer_set_cancel_send_fnc(xfer, &CancelSend);
  purple_xfer_set_request_denied_fnc(xfer, &FreeData);
  purple_xfer_set_end_fnc(xfer, &FreeData);
  return xfer;
}

void lark_send_file(PurpleConnection* gc, const char* who, const char* file) {
  kestrel::host::GuardedVoid("send file", [&] {
    if (PurpleXfer* xfer = lark_new_xfer(gc, who)) Request(xfer, file);
  });
}

void lark_chat_send_file(PurpleConnection* gc, int id, const char* file) {
  kestrel::host::GuardedVoid("chat send file", [&] {
    PurpleConversation* conv = purple_find_chat(gc, id);
    const char* jid = conv != nullptr ? static_cast<const char*>(purple_conversation_get_data(conv, "name")) : nullptr;
    if (jid == nullptr) return;
    PurpleXfer* xfer = lark_new_xfer(gc, jid);
    if (xfer == nullptr) return;
    // Set before Request, which with a given file may run StartSend at once.
    DataOf(xfer)->is_group = true;
    Request(xfer, file);
  });
}
