/*
 * Session threads append a heap copy of each record to a locked queue, and an idle source on the
 * host's main loop takes them off one per call. Each record then goes to the debug log, to
 * lark_process_message or, once its account is offline, to an open conversation. The lock covers
 * only the queue, never a handler, so handlers may queue further records. Whoever takes a record
 * off the queue must also release it.
 */
#include "host/message_bridge.h"

#include <glib.h>
#include <purple.h>

#include <deque>
#include <mutex>

#include "host/callback_guard.h"
#include "host/late_notice.h"
#include "host/process_message.h"
#include "host/settings_snapshot.h"
#include "session/lark_session.h"

namespace kestrel::host {
namespace {

// One queue for all accounts keeps every account's records in hand-over order, and one pending idle source at a
// time keeps the cost per record constant. GLib's source attach is thread-safe; libpurple's timeout hooks need not be.
struct Queue {
  std::mutex mutex;
  std::deque<lark_message*> records;
  // Nonzero while an idle source is attached; changed only under the mutex, together with the
  // records it serves.
  guint source = 0;
};

Queue& Pending() {
  static auto* queue = new Queue();  // outlives static destruction: producers may still run at exit
  return *queue;
}

// Looks the pointer up without reading through it, so an account that is already gone is simply
// not found. Accounts still logging in count too, since their pairing and error records must get
// through.
bool AccountConnected(PurpleAccount* account) {
  for (GList* it = purple_connections_get_connecting(); it != nullptr; it = it->next) {
    if (purple_connection_get_account(static_cast<PurpleConnection*>(it->data)) == account) return true;
  }
  for (GList* it = purple_connections_get_all(); it != nullptr; it = it->next) {
    if (purple_connection_get_account(static_cast<PurpleConnection*>(it->data)) == account) return true;
  }
  return false;
}

// process_message_bridge for one record.
void ProcessMessageBridge(lark_message* message) {
  // Log records need no account, so they are handled before the connection checks. A level outside
  // libpurple's range, such as 9, becomes the lowest one.
  if (message->msgtype == LARK_MESSAGE_LOG) {
    int level = message->subtype;
    if (level < PURPLE_DEBUG_MISC || level > PURPLE_DEBUG_FATAL) level = PURPLE_DEBUG_MISC;
    purple_debug(static_cast<PurpleDebugLevel>(level), "kestrel", "%s",
                 message->text != nullptr ? message->text : "(null)");
  } else if (!AccountConnected(message->account)) {
    // A failure that comes after the connection dropped still reaches a conversation the user has open.
    if (ShowLateNotice(message)) return ReleaseMessage(message);
    purple_debug_warning("kestrel", "No account %p. Ignoring message.\n", static_cast<void*>(message->account));
  } else if (purple_account_get_connection(message->account) == nullptr) {
    purple_debug_warning("kestrel", "No active connection for account %p. Ignoring message.\n",
                         static_cast<void*>(message->account));
  } else {
    lark_process_message(message);
    // Written (or dropped on purpose): the message counts as handled, and its receipt may go.
    if (message->msgtype == LARK_MESSAGE_TEXT && !message->isOutgoing && message->messageId != nullptr) {
      lark_session_message_shown(message->account, message->messageId);
    }
    // The handler may just have ended the connection, so the account is looked up again.
    if (AccountConnected(message->account)) RefreshSettings(message->account);
  }
  ReleaseMessage(message);
}

// With two records waiting, the first call takes one and keeps the source; the second empties the
// queue, clears the source id and removes the source. A call may also find nothing, because
// FlushClosingNotices takes records without touching the source.
gboolean DispatchOne(gpointer) noexcept {
  lark_message* message = nullptr;
  bool more = false;
  {
    std::lock_guard lock(Pending().mutex);
    if (!Pending().records.empty()) {
      message = Pending().records.front();
      Pending().records.pop_front();
    }
    more = !Pending().records.empty();
    // Must happen under the same lock as the emptiness check: a producer that still saw the old id
    // would attach no source, and its record would be stranded.
    if (!more) Pending().source = 0;
  }
  if (message != nullptr && !GuardedVoid("message dispatch", [&] { ProcessMessageBridge(message); })) {
    ReleaseMessage(message);
  }
  RefreshLogLevels();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void ReleaseMessage(lark_message* message) {
  if (message == nullptr) return;
  // lark_free_message frees neither the blob nor the download handle, so both go first. A handler
  // that took the blob leaves null here.
  g_free(message->blob);
  message->blob = nullptr;
  if (message->download_handle != 0) {
    lark_session_delete_handle(message->download_handle);
    message->download_handle = 0;
  }
  lark_free_message(message);
}

void FlushClosingNotices(PurpleAccount* account) {
  std::deque<lark_message*> notices;
  {
    std::lock_guard lock(Pending().mutex);
    auto& records = Pending().records;
    // Only this account's system records are taken out; the rest keep their order. They are shown
    // after the lock is released.
    for (auto it = records.begin(); it != records.end();) {
      if ((*it)->account == account && (*it)->msgtype == LARK_MESSAGE_SYSTEM) {
        notices.push_back(*it);
        it = records.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (lark_message* message : notices) {
    if (!GuardedVoid("closing notice", [&] { ProcessMessageBridge(message); })) ReleaseMessage(message);
  }
}

void DropPendingMessages() {
  std::deque<lark_message*> dropped;
  {
    std::lock_guard lock(Pending().mutex);
    dropped.swap(Pending().records);
    // Removed together with the records, so no callback stays scheduled after the unload.
    if (Pending().source != 0) g_source_remove(Pending().source);
    Pending().source = 0;
  }
  for (lark_message* message : dropped) ReleaseMessage(message);
}

}  // namespace kestrel::host

extern "C" {

void lark_process_message_bridge(lark_message message) {
  // A shallow copy: the queue takes over the texts the record points to.
  auto* copy = static_cast<lark_message*>(g_memdup2(&message, sizeof message));
  const bool queued = kestrel::host::GuardedAnyThread("message bridge", false, [&] {
    auto& queue = kestrel::host::Pending();
    std::lock_guard lock(queue.mutex);
    queue.records.push_back(copy);
    if (queue.source == 0) {
      // The id is stored under the lock, so a DispatchOne that starts at once on the main loop
      // waits and cannot clear it too early.
      queue.source = g_idle_add_full(G_PRIORITY_DEFAULT, kestrel::host::DispatchOne, nullptr, nullptr);
    }
    return true;
  });
  // The record is lost, but its texts are not leaked.
  if (!queued) kestrel::host::ReleaseMessage(copy);
}

void lark_free_message(lark_message* message) {
  if (message == nullptr) return;
  g_free(message->remoteJid);
  g_free(message->senderJid);
  g_free(message->text);
  g_free(message->name);
  g_free(message->hash_hex);
  g_free(message->filename);
  g_free(message->extension);
  g_free(message->mimetype);
  g_free(message->messageId);
  g_free(message->pairing_code);
  g_free(message->pairing_qrdata);
  g_free(message->pairing_qrterminal);
  g_strfreev(message->participants);
  g_free(message);
}

}  // extern "C"
