#include "session/login.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "protocol/appstate/app_state_sync.h"
#include "protocol/core/pairing/client_adapter.h"
#include "protocol/core/socket/client_payload.h"
#include "protocol/history/install.h"
#include "protocol/receipts/receipts.h"
#include "protocol/receive/receiver.h"
#include "session/companion_props.h"
#include "session/event_handler.h"
#include "session/handler_registry.h"
#include "session/lark_options.h"
#include "session/login_store.h"
#include "session/purple_logger.h"
#include "session/record_senders.h"
#include "session/testing_overrides.h"

namespace kestrel::session {

namespace {

// A malloc'd text from a setting reader, owned.
std::string Take(char* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

}  // namespace

HandlerPtr login(const LoginRequest& request) {
  auto& registry = HandlerRegistry::Get();
  if (registry.Find(request.account)) {
    purple_error(request.account, "This connection already exists.", true);
    return nullptr;
  }
  bool same_user = false;
  registry.ForEach([&](const HandlerPtr& h) { same_user = same_user || h->username == request.username; });
  if (same_user) {
    purple_error(request.account,
                 Sprintf("A connection to this username %s already exists. Please fix your setup.", request.username),
                 true);
    return nullptr;
  }

  LoginStoreRequest store_request;
  store_request.address_setting =
      Take(purple_get_string(request.account, LARK_DATABASE_ADDRESS_OPTION, LARK_DATABASE_ADDRESS_DEFAULT));
  store_request.user_dir = request.user_dir;
  store_request.username = request.username;
  store_request.credentials = request.credentials;
  store_request.database_log = std::make_shared<purpleLogger>(request.account, "Database");
  store_request.before_device_choice = [&] { set_companion_props(Take(purple_get_device_name(request.account))); };
  store_request.number_in_use = [&](const types::JID& number) {
    bool in_use = false;
    registry.ForEach([&](const HandlerPtr& h) {
      const auto id = h->client && h->client->Store ? h->client->Store->GetID() : std::nullopt;
      in_use = in_use || (id && id->ToNonAD() == number);
    });
    return in_use;
  };
  auto store = open_login_store(store_request);
  if (!store) {
    purple_error(request.account, store.error().Message(), true);
    return nullptr;
  }

  auto handler = std::make_shared<Handler>(request.account, request.username, request.user_dir,
                                           std::make_shared<purpleLogger>(request.account, "Handler"));
  handler->container = store->container;
  handler->client = core::Client::NewClient(store->device, std::make_shared<purpleLogger>(request.account, "Client"));
  auto& client = *handler->client;
  apply_testing_overrides(client.Transport);
  client.GetClientPayload = [device = store->device, log = client.Log] {
    auto payload = socket::GetClientPayload(*device, companion_props());
    if (payload) return std::move(*payload);
    log->Errorf("Failed to build the client payload: %v", payload.error());
    return socket::BaseClientPayload();
  };
  if (!request.proxy_address.empty()) {
    // A proxy that cannot be used must never turn into a direct connection.
    if (auto st = client.SetProxyAddress(request.proxy_address); !st) {
      purple_error(request.account, st.error().Message(), true);
      return nullptr;
    }
  }
  handler->pairing = pairing::InstallPairing(client);
  handler->prekeys = e2e::InstallPreKeys(client);
  handler->users = social::InstallUsers(client);
  client.DeleteExpiredPrivacyTokensHook = social::DeleteExpiredPrivacyTokensHook(handler->users);
  client.EnsureTCTokenHook = social::EnsureTCTokenHook(handler->users);
  handler->media = media::InstallMedia(client);
  handler->groups = groups::InstallGroups(client);
  // The client's "message" handler keeps the receiver alive.
  auto receiver = receive::InstallReceive(client, handler->prekeys, handler->users);
  // A message counts as handled once the host has written it: until then its plaintext stays stored, so that a
  // crash before brings it back.
  receiver->EnableDecryptedEventBuffer = true;
  handler->receiver = receiver;
  handler->sender = send::InstallSend(client, handler->prekeys, handler->users, handler->groups);
  receipts::InstallReceipts(client, handler->sender, handler->prekeys, handler->groups);
  handler->outgoing.send = [sender = std::weak_ptr<send::Sender>(handler->sender)](
                               const Context& ctx, const types::JID& to, const WAWebProtobufsE2E::Message& content,
                               const std::string& id) -> Result<SentMessage> {
    auto live = sender.lock();
    if (!live) return Fail(Error::New("the account is closing"));
    send::SendOptions options;
    options.MessageID = id;
    auto sent = live->SendMessage(ctx, to, content, {options});
    if (!sent) return Fail(sent.error());
    return SentMessage{sent->ID, sent->Timestamp, sent->Sender};
  };
  handler->outgoing.new_id = [sender = std::weak_ptr<send::Sender>(handler->sender)]() -> std::string {
    auto live = sender.lock();
    return live ? live->GenerateMessageID() : std::string();
  };
  handler->outgoing.mark_read = [sender = std::weak_ptr<send::Sender>(handler->sender)](
                                    const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
                                    const types::JID& from) -> Status {
    auto live = sender.lock();
    if (!live) return Fail(Error::New("the account is closing"));
    return live->MarkRead(ctx, ids, std::chrono::system_clock::now(), chat, from);
  };
  // Key requests go to the own phone as peer messages.
  if (auto appstate = appstate::InstallAppState(client, handler->media)) {
    handler->appstate = appstate;
    appstate->SendPeerMessage = [sender = std::weak_ptr<send::Sender>(handler->sender)](
                                    const Context& ctx, const WAWebProtobufsE2E::Message& message) -> Status {
      auto live = sender.lock();
      if (!live) return Fail(Error::New("the account is closing"));
      auto sent = live->SendPeerMessage(ctx, message);
      if (!sent) return Fail(sent.error());
      return Ok();
    };
    receive::ProtocolMessageHooks hooks;
    std::weak_ptr<appstate::AppStateSync> weak_appstate = appstate;
    hooks.app_state_key_share = [weak_appstate](const Context& ctx,
                                                const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
      if (auto live = weak_appstate.lock()) live->handleAppStateSyncKeyShare(ctx, share);
    };
    hooks.app_state_recovery = [weak_appstate](const Context& ctx, const std::string& stanza_id,
                                               const receive::PeerDataResults& results) {
      if (auto live = weak_appstate.lock()) live->handleAppStateRecovery(ctx, stanza_id, results);
      return true;
    };
    history::FillProtocolMessageHooks(hooks, history::InstallHistorySync(client, handler->media, handler->users));
    history::InstallPhoneRequests(client)->SendPeerMessage = appstate->SendPeerMessage;
    receiver->SetProtocolMessageHooks(std::move(hooks));
  }
  registry.Add(handler);

  handler->cachedMessages.Load(handler->cache_path(), *handler->log);

  // Events hold the handler only while they are handled; close waits for those.
  std::weak_ptr<Handler> weak = handler;
  client.AddEventHandlerWithSuccessStatus([weak](const events::Event& event) {
    if (auto h = weak.lock()) {
      RunGuarded(h->log, "event handler", [&] { eventHandler(*h, event); });
    }
    return true;
  });

  // The dial and handshake run off the main loop; close cancels them.
  handler->Go("connect", [](const HandlerPtr& self, const Context& ctx) {
    if (auto st = self->client->ConnectContext(ctx); !st && !self->closing()) {
      purple_error(self->account, Sprintf("%#v", st.error()), false);
    }
  });
  return handler;
}

void close_handler(PurpleAccount* account) {
  auto& registry = HandlerRegistry::Get();
  HandlerPtr handler = registry.Find(account);
  if (!handler) return;
  handler->close();
  registry.Remove(account);
}

void logout(Handler& handler, const Context& ctx) {
  auto st = handler.client->Logout(ctx);
  if (!st) {
    purple_error(handler.account, Sprintf("Logout failed: %#v", st.error()), true);
    return;
  }
  purple_error(handler.account, "User requested logout.", true);
}

}  // namespace kestrel::session
