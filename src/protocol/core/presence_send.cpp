// Own presence, presence subscriptions and typing states.
#include "protocol/core/client.h"
#include "protocol/core/errors.h"

namespace kestrel::core {

namespace {

constexpr int64_t kWeekSeconds = 604800;

// Tokens from before the start of the bucket three weeks back are expired.
bool isTCTokenExpired(store::TimePoint t, store::TimePoint now) {
  if (t == store::TimePoint{}) return true;
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t cutoff = (now_s / kWeekSeconds - 3) * kWeekSeconds;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() < cutoff;
}

}  // namespace

types::JID Client::resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) {
  if (jid.Server != types::kDefaultUserServer || !Store || !Store->LIDs) return jid;
  auto lid = Store->LIDs->GetLIDForPN(ctx, jid);
  if (!lid) {
    Log->Warnf("Failed to resolve LID for tctoken JID %s: %v", jid.String(), lid.error());
    return jid;
  }
  if (!lid->IsEmpty()) return lid->ToNonAD();
  return jid;
}

Result<Bytes> Client::ensureTCToken(const Context& ctx, const types::JID& jid) {
  if (EnsureTCTokenHook) return EnsureTCTokenHook(ctx, jid);
  if (!Store || !Store->GetID()) return Fail(kErrNotLoggedIn);
  if (DeleteExpiredPrivacyTokensHook) DeleteExpiredPrivacyTokensHook();
  if (!Store->PrivacyTokens) return Bytes{};
  auto token = Store->PrivacyTokens->GetPrivacyToken(ctx, resolveTCTokenStorageLID(ctx, jid.ToNonAD()));
  if (!token) return Fail(Errorf("failed to get privacy token: %w", token.error()));
  if (!*token || (*token)->Token.empty() || isTCTokenExpired((*token)->Timestamp, clock()->WallNow())) {
    return Bytes{};
  }
  return (*token)->Token;
}

Status Client::SendPresence(const Context& ctx, std::string_view state) {
  const std::string push_name = Store ? Store->GetPushName() : std::string();
  if (push_name.empty() && !MessengerConfig) return Fail(Error::New("can't send presence without PushName set"));
  if (state == "available") {
    background_queue_.Post(ctx, [this](const Context&) { sendUnifiedSession(false); });
    int expected = 0;
    sendActiveReceipts.compare_exchange_strong(expected, 1);
  } else {
    int expected = 1;
    sendActiveReceipts.compare_exchange_strong(expected, 0);
  }
  binary::AttrMap attrs;
  attrs["type"] = std::string(state);
  if (!MessengerConfig) attrs["name"] = push_name;
  auto sent = sendNode(ctx, binary::Node{"presence", std::move(attrs), {}});
  if (!sent) return Fail(sent.error());
  return Ok();
}

Status Client::SubscribePresence(const Context& ctx, const types::JID& jid) {
  auto token = ensureTCToken(ctx, jid);
  if (!token) return Fail(Errorf("failed to get privacy token: %w", token.error()));
  if (token->empty()) {
    if (ErrorOnSubscribePresenceWithoutToken) return Fail(Errorf("%w for %v", kErrNoPrivacyToken, jid.ToNonAD()));
    Log->Debugf("Trying to subscribe to presence of %s without privacy token", jid.String());
  }
  binary::AttrMap attrs;
  attrs["type"] = std::string("subscribe");
  attrs["to"] = jid;
  binary::Node node{"presence", std::move(attrs), {}};
  if (!token->empty()) node.Content = binary::Nodes{binary::Node{"tctoken", {}, std::move(*token)}};
  auto sent = sendNode(ctx, node);
  if (!sent) return Fail(sent.error());
  return Ok();
}

Status Client::SendChatPresence(const Context& ctx, const types::JID& jid, std::string_view state,
                                std::string_view media) {
  binary::AttrMap child_attrs;
  if (state == "composing" && !media.empty()) child_attrs["media"] = std::string(media);
  binary::AttrMap attrs;
  attrs["to"] = jid;
  binary::Node node{"chatstate", std::move(attrs),
                    binary::Nodes{binary::Node{std::string(state), std::move(child_attrs), {}}}};
  auto sent = sendNode(ctx, node);
  if (!sent) return Fail(sent.error());
  return Ok();
}

}  // namespace kestrel::core
