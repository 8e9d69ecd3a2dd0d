#include "session/event_handler.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "session/contacts.h"
#include "session/escape_text.h"
#include "session/group_events.h"
#include "session/handle_message.h"
#include "session/lark_options.h"
#include "session/lid_to_pn.h"
#include "session/linking.h"
#include "session/presence_events.h"
#include "session/profile_picture_downloader.h"
#include "session/record_senders.h"

namespace kestrel::session {

namespace {

int64_t UnixSeconds(types::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string OwnPushName(Handler& h) {
  return h.client && h.client->Store ? h.client->Store->GetPushName() : std::string();
}

// The host completes the connection once the client is connected and the own push name is known.
void SendConnectedIfNamed(Handler& h) {
  const std::string name = OwnPushName(h);
  if (!name.empty()) purple_connected(h.account, name);
}

// The client reconnects by itself, and a send whose connection dropped is sent again on the new one. Closing the
// account under that send would lose it, so while one is in flight the error waits for it, and is not raised at
// all when the connection is back by then.
void ReportDisconnect(Handler& h) {
  if (!h.sender || !h.sender->SendLockHeld()) {
    purple_error(h.account, "Disconnected.", false);
    return;
  }
  h.log->Infof("Disconnected while a message is being sent, waiting for its resend");
  h.Go("disconnect report", [](const HandlerPtr& self, const Context& ctx) {
    if (!self->sender->WaitSendsIdle(ctx)) return;  // closing anyway
    if (self->client && self->client->IsLoggedIn()) {
      self->log->Infof("Reconnected while the message was being sent");
      return;
    }
    purple_error(self->account, "Disconnected.", false);
  });
}

// Every login makes up for collections a first sync never got (a kill, a failed download): without them the own
// push name may stay unknown, so the connection completes once this sync has ended or given up, name or not.
void StartInitialSync(Handler& h) {
  if (!h.appstate || h.initialSyncRunning.exchange(true)) return;
  const bool started = h.Go("initial app state sync", [](const HandlerPtr& self, const Context& ctx) {
    auto synced = self->appstate->SyncNeverSynced(ctx);
    self->initialSyncRunning = false;
    if (!synced) self->log->Infof("Initial app state sync ended: %v", synced.error());
    if (ctx.Done() || !OwnPushName(*self).empty()) return;
    self->log->Warnf("Completing the connection without the own push name");
    self->connectedWithoutPushName = true;
    purple_connected(self->account);
  });
  if (!started) h.initialSyncRunning = false;
}

// The push names of a history sync blob, read by field name so that this side needs no history schema.
void HandleHistorySyncPushNames(Handler& h, const google::protobuf::Message& data) {
  const auto* field = data.GetDescriptor()->FindFieldByName("pushnames");
  if (field == nullptr || !field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
    return;
  }
  const auto* reflection = data.GetReflection();
  for (int i = 0; i < reflection->FieldSize(data, field); ++i) {
    const auto& entry = reflection->GetRepeatedMessage(data, field, i);
    const auto* id_field = entry.GetDescriptor()->FindFieldByName("ID");
    const auto* name_field = entry.GetDescriptor()->FindFieldByName("pushname");
    if (id_field == nullptr || name_field == nullptr) return;
    const auto* r = entry.GetReflection();
    if (!r->HasField(entry, id_field) || !r->HasField(entry, name_field)) continue;
    h.log->Infof("HistorySync Pushname: %#v", entry.ShortDebugString());
    purple_update_name(h.account, r->GetString(entry, id_field), r->GetString(entry, name_field));
  }
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void fetch_channel_names(Handler& h, const Context& ctx) {
  auto newsletters = h.client->GetSubscribedNewsletters(ctx);
  if (!newsletters) {
    h.log->Warnf("Failed to fetch subscribed channels: %v", newsletters.error());
    return;
  }
  for (const auto& n : *newsletters) {
    if (!n.ThreadMeta.Name.Text.empty()) purple_update_name(h.account, n.ID.String(), n.ThreadMeta.Name.Text);
  }
}

void eventHandler(Handler& h, const events::Event& event) {
  // A closing handler tells the host nothing more.
  if (h.closing()) return;
  std::visit(
      Overloaded{
          [&](const events::Message& e) {
            static const WAWebProtobufsE2E::Message kNoContent;
            handle_message(h, e.Message_ ? *e.Message_ : kNoContent, e);
          },
          [&](const events::UndecryptableMessage& e) {
            if (e.UnavailableType == "sender_drop") {
              h.log->Warnf("Silently ignroing sender_drop message. I do not know what they mean.");
              return;
            }
            // The type comes from the sender, and the host shows the text as markup.
            const std::string kind = e.UnavailableType.empty() ? "" : " " + escape_text(e.UnavailableType);
            purple_display_text_message(
                h.account, e.Info.Chat.ToNonAD().String(), e.Info.IsGroup, false, e.Info.Sender.ToNonAD().String(),
                e.Info.PushName, e.Info.ID, UnixSeconds(e.Info.Timestamp),
                Sprintf("sent an undecryptable%s message. The message might arrive here later.", kind));
          },
          [&](const events::TooLargeMessage& e) {
            // Otherwise it would vanish without a word: the service is told it cannot be shown.
            const bool status = e.Info.Chat == types::kStatusBroadcastJID;
            const auto chat = lidToPn(h, status ? e.Info.Sender : e.Info.Chat, "handling too large message");
            purple_display_system_message(h.account, chat.ToNonAD().String(), e.Info.IsGroup && !status,
                                          Sprintf("A message of %d bytes arrived that is too large to show.", e.Size));
          },
          [&](const events::CallOffer& e) {
            const auto from = lidToPn(h, e.From, "handling call offer");
            const auto creator = lidToPn(h, e.CallCreator, "handling call offer");
            purple_display_text_message(h.account, from.ToNonAD().String(), false, false, creator.ToNonAD().String(),
                                        std::nullopt, std::nullopt, UnixSeconds(e.Timestamp),
                                        "This contact is trying to call you, but kestrel does not support calls.");
          },
          [&](const events::CallOfferNotice& e) {
            const auto from = lidToPn(h, e.From, "handling call offer notice");
            const auto creator = lidToPn(h, e.CallCreator, "handling call offer notice");
            purple_display_text_message(
                h.account, from.ToNonAD().String(), true, false, creator.ToNonAD().String(), std::nullopt, std::nullopt,
                UnixSeconds(e.Timestamp),
                "This contact is trying to make you notice a call, but kestrel does not support calls.");
          },
          [&](const events::Connected&) {
            h.start_picture_downloader();
            if (!purple_get_bool(h.account, LARK_IGNORE_NEWSLETTERS_OPTION, 1)) {
              h.Go("channel names",
                   [](const HandlerPtr& self, const Context& ctx) { fetch_channel_names(*self, ctx); });
            }
            SendConnectedIfNamed(h);
            StartInitialSync(h);
          },
          [&](const events::PushNameSetting& e) {
            h.log->Infof("%#v", e);
            SendConnectedIfNamed(h);
          },
          [&](const events::AppStateSyncComplete& e) {
            if (e.Name != "critical_block") return;
            h.log->Infof("AppStateSyncComplete and WAPatchCriticalBlock");
            SendConnectedIfNamed(h);
          },
          [&](const events::PairSuccess& e) {
            h.log->Infof("PairSuccess: %#v", e);
            const auto& device = h.client->Store;
            // The device record prints its keys redacted.
            h.log->Infof("client.Store: %#v", *device);
            const auto own_id = device->GetID();
            if (!own_id) {
              purple_error(h.account, "Pairing succeded, but device ID is missing.", true);
              return;
            }
            const std::string number = e.ID.ToNonAD().String();
            if (number != h.username) {
              purple_error(h.account,
                           Sprintf("Your username '%s' does not match the main device's ID '%s'. Please adjust your "
                                   "username.",
                                   h.username, number),
                           true);
              return;
            }
            set_credentials(h, *own_id, device->RegistrationID);
            purple_pairing_succeeded(h.account);
            prune_devices(h, *own_id);
          },
          [&](const events::QR& e) { handle_qrcode(h, e.Codes); },
          [&](const events::LoggedOut&) { purple_error(h.account, "Logged out. Please link again.", true); },
          [&](const events::StreamReplaced&) {
            purple_error(h.account, "Connection stream has been replaced. Reconnecting...", false);
          },
          [&](const events::Disconnected&) { ReportDisconnect(h); },
          [&](const events::KeepAliveTimeout&) { h.log->Warnf("KeepAlive timed out. Reconnecting in background..."); },
          [&](const events::PushName& e) {
            h.log->Infof("%#v", e);
            const auto jid = lidToPn(h, e.JID, "handling message chat");
            purple_update_name(h.account, jid.ToNonAD().String(), e.NewPushName);
          },
          [&](const events::HistorySync& e) {
            if (!purple_get_bool(h.account, LARK_FETCH_CONTACTS_AFTER_LINKING_OPTION, 1)) return;
            if (e.Data) HandleHistorySyncPushNames(h, *e.Data);
          },
          [&](const events::Contact& e) { handle_contact_change(h, e); },
          // The notification names the new picture: asking with it as the known one would be answered "unchanged".
          [&](const events::Picture& e) { request_profile_picture(h, e.JID, "", ""); },
          [&](const events::JoinedGroup& e) { handle_joined_group(h, e); },
          [&](const events::GroupInfo& e) { handle_group_info(h, e); },
          [&](const events::Presence& e) { handle_presence(h, e); },
          [&](const events::ChatPresence& e) { handle_chat_presence(h, e); },
          [&](const events::Receipt& e) {
            if (e.Type == events::kReceiptTypeDelivered) {
              h.log->Infof("%s was delivered to %s at %s", e.MessageIDs.empty() ? "" : e.MessageIDs.front(),
                           e.SourceString(), e.Timestamp);
            } else if (e.Type == events::kReceiptTypeRead || e.Type == events::kReceiptTypeReadSelf) {
              h.log->Infof("%v was read by %s at %s", e.MessageIDs, e.SourceString(), e.Timestamp);
            }
          },
          [&](const events::AppState& e) {
            // Sync action values may hold key material; they never reach the log.
            h.log->Debugf("App state event: %+v / %+v", e.Index, Redacted{});
          },
          [&](const events::Blocklist&) {},
          [&](const events::CallTerminate&) {},
          [&](const events::CallRelayLatency&) {},
          [&](const events::OfflineSyncCompleted&) {},
          [&](const auto&) { h.log->Warnf("Event type not handled: %#v", event); },
      },
      event);
}

}  // namespace kestrel::session
