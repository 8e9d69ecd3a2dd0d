#include "protocol/send/sender.h"

#include "base/crypto.h"
#include "base/format.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/response_waiters.h"
#include "protocol/core/timed_wait.h"
#include "protocol/e2e/reporting_token.h"
#include "protocol/groups/groups.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/message_id.h"
#include "protocol/social/users_adapter.h"

namespace kestrel::send {

using WAWebProtobufsE2E::Message;

const Error kErrClientIsNil = Error::New("client is nil");
const Error kErrOnlyOneExtraParameter = Error::New("only one extra parameter may be provided to SendMessage");
const Error kErrRecipientADJID = Error::New("message recipient must be a user JID with no device part");
const Error kErrNotLoggedIn = Error::New("the store doesn't contain a device JID");
const Error kErrInvalidInlineBotID = Error::New("invalid inline bot ID");
const Error kErrRecipientNotOnWhatsApp = Error::New("recipient is not on WhatsApp");
const Error kErrUnknownServer = Error::New("can't send message to unknown server");
const Error kErrMessageTimedOut = Error::New("timed out waiting for message send response");
const Error kErrServerReturnedError = Error::New("server returned error");
const Error kErrNoPermission = Error::New("no permission to send that message in the group");
const Error kErrBroadcastListUnsupported = Error::New("sending to non-status broadcast lists is not yet supported");
const Error kErrNoSession = Error::New("can't encrypt message for device: no signal session established");
const Error kErrTooManyDevices = Error::New("too many recipient devices");

namespace {

// Messages that refer to another one carry no secret of their own.
bool takesMessageSecret(const Message& m) {
  return !m.has_reactionmessage() && !m.has_encreactionmessage() && !m.has_enceventresponsemessage() &&
         !m.has_pollupdatemessage();
}

}  // namespace

Sender::Sender(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys, std::shared_ptr<social::UsersModule> users,
               std::shared_ptr<groups::Groups> groups)
    : client_(client),
      access_(client),
      prekeys_(std::move(prekeys)),
      users_(std::move(users)),
      groups_(std::move(groups)) {}

FanOutHost Sender::fanOutHost() {
  FanOutHost host;
  host.device = client_.Store;
  host.log = client_.Log;
  host.messenger = client_.MessengerConfig.has_value();
  host.auto_trust_identity = client_.AutoTrustIdentity;
  if (auto prekeys = prekeys_) {
    host.fetch_bundles = [prekeys](const Context& ctx, const std::vector<types::JID>& jids) {
      return prekeys->fetchPreKeysNoError(ctx, jids);
    };
    host.migrate = [prekeys](const Context& ctx, const types::JID& pn, const types::JID& lid) {
      prekeys->migrateSessionStore(ctx, pn, lid);
    };
    host.clear_identity = [prekeys](const Context& ctx, const types::JID& device) {
      return prekeys->clearUntrustedIdentity(ctx, device);
    };
  }
  return host;
}

std::string Sender::GenerateMessageID() {
  const auto now = access_.Clock()->WallNow();
  auto id =
      client_.MessengerConfig ? GenerateMessengerMessageID(now) : send::GenerateMessageID(now, client_.Store->GetID());
  if (!id) {
    // No random source: nothing can be sent safely.
    client_.Log->Errorf("Failed to generate message ID: %v", id.error());
    std::abort();
  }
  return *id;
}

bool Sender::SendLockHeld() {
  if (!messageSendLock.TryLock()) return true;
  messageSendLock.Unlock();
  return false;
}

Status Sender::WaitSendsIdle(const Context& ctx) {
  if (auto st = messageSendLock.Lock(ctx); !st) return st;
  messageSendLock.Unlock();
  return Ok();
}

Result<binary::Node> Sender::sendStanza(const Context& ctx, const binary::Node& node, Bytes& data) {
  auto sent = access_.SendNode(ctx, node);
  if (!sent) return Fail(Errorf("failed to send message node: %w", sent.error()));
  data = std::move(*sent);
  return node;
}

Result<std::optional<binary::Node>> Sender::reportingNode(ByteView plaintext, const Message& message,
                                                          const std::string& id, const types::JID& to,
                                                          const types::JID& own) {
  if (!SendReportingTokens || !takesMessageSecret(message) || !message.has_messagecontextinfo() ||
      message.messagecontextinfo().messagesecret().empty()) {
    return std::optional<binary::Node>();
  }
  auto node = e2e::getMessageReportingToken(plaintext, message, id, to, own);
  if (!node) {
    client_.Log->Warnf("Failed to get reporting token for %s: %v", id, node.error());
    return std::optional<binary::Node>();
  }
  return std::optional<binary::Node>(std::move(*node));
}

void Sender::handlePhashMismatch(const Context& ctx, const types::JID& to, const std::string& sent,
                                 const std::string& got) {
  client_.Log->Warnf(
      "Server returned different participant list hash (%s != %s) when sending to %s. Some devices may not have "
      "received the message.",
      got, sent, to);
  if (to.Server == types::kGroupServer) {
    std::lock_guard<std::mutex> g(stale_mu_);
    stale_groups_.insert(to);
  } else if (users_ && (to.Server == types::kDefaultUserServer || to.Server == types::kHiddenUserServer ||
                        to.Server == types::kBotServer || to.Server == types::kHostedServer ||
                        to.Server == types::kHostedLIDServer)) {
    users_->users.deviceCache().Drop(to.ToNonAD());
  }
}

Result<SendResponse> Sender::SendPeerMessage(const Context& ctx, const Message& message) {
  const auto own = client_.Store->GetID();
  if (!own) return Fail(kErrNotLoggedIn);
  SendOptions opts;
  opts.Peer = true;
  return SendMessage(ctx, own->ToNonAD(), message, {opts});
}

Result<SendResponse> Sender::SendMessage(const Context& ctx, const types::JID& to_in, const Message& message_in,
                                         const std::vector<SendOptions>& extra) {
  if (extra.size() > 1) return Fail(kErrOnlyOneExtraParameter);
  const SendOptions opts = extra.empty() ? SendOptions{} : extra.front();
  if (to_in.Device > 0 && !opts.Peer) return Fail(kErrRecipientADJID);
  const auto own_id = client_.Store->GetID();
  if (!own_id || own_id->IsZero()) return Fail(kErrNotLoggedIn);
  const auto clock = access_.Clock();

  SendResponse resp;
  types::JID to = to_in;
  Message message = message_in;
  Duration timeout = opts.Timeout == Duration::zero() ? Duration(kDefaultSendTimeout) : opts.Timeout;
  std::string id = opts.MessageID.empty() ? GenerateMessageID() : opts.MessageID;
  if (to.Server == types::kNewsletterServer) {
    if (message.has_editedmessage()) {
      id = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() &&
               message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
      id = message.protocolmessage().key().id();
    }
  }
  resp.ID = id;

  if (!opts.InlineBot.IsZero() && !opts.InlineBot.IsBot()) return Fail(kErrInvalidInlineBotID);
  if (!opts.InlineBot.IsZero()) {
    // Stand-in: the inline invocation needs the bot metadata record, which the schema does not hold yet.
    return Fail(Error::New("inline bot invocation is not supported yet"));
  }
  const bool is_bot = to.IsBot();
  if (is_bot || (SendReportingTokens && takesMessageSecret(message))) {
    auto* info = message.mutable_messagecontextinfo();
    if (info->messagesecret().empty()) {
      auto secret = crypto::RandomBytes(32);
      if (!secret) return Fail(secret.error());
      info->set_messagesecret(std::string(secret->begin(), secret->end()));
    }
  }

  types::JID own = own_id->ToNonAD();
  std::vector<types::JID> participants;
  groups::GroupMetaPtr group_meta;
  nodeExtraParams params;
  params.additionalNodes = opts.ExtraNodes;
  if (to.Server == types::kGroupServer) {
    auto start = clock->Now();
    if (!groups_) return Fail(Errorf("failed to get group members: %w", Error::New("no group module")));
    bool stale = false;
    {
      std::lock_guard<std::mutex> g(stale_mu_);
      stale = stale_groups_.erase(to) > 0;
    }
    if (stale) {
      if (auto refreshed = groups_->GetGroupInfo(ctx, to); !refreshed) {
        return Fail(Errorf("failed to get group members: %w", refreshed.error()));
      }
    }
    auto meta = groups_->getCachedGroupData(ctx, to);
    resp.DebugTimings.GetParticipants = clock->Now() - start;
    if (!meta) return Fail(Errorf("failed to get group members: %w", meta.error()));
    group_meta = *meta;
    participants = group_meta->Members;
    if (group_meta->AddressingMode == types::kAddressingModeLID) {
      own = client_.Store->GetLID().ToNonAD();
      params.addressingMode = std::string(types::kAddressingModeLID);
    } else if (group_meta->CommunityAnnouncementGroup && opts.MetaInfo) {
      own = client_.Store->GetLID().ToNonAD();
      params.addressingMode = std::string(types::kAddressingModePN);
    }
  } else if (to.Server == types::kBroadcastServer) {
    auto start = clock->Now();
    auto list = getBroadcastListParticipants(ctx, to);
    resp.DebugTimings.GetParticipants = clock->Now() - start;
    if (!list) return Fail(Errorf("failed to get broadcast list members: %w", list.error()));
    participants = std::move(*list);
  } else if (to.Server == types::kHiddenUserServer) {
    own = client_.Store->GetLID().ToNonAD();
    auto pn = client_.Store->LIDs->GetPNForLID(ctx, to);
    if (!pn) {
      client_.Log->Warnf("Failed to get peer recipient PN for %s: %v", to, pn.error());
    } else if (!pn->IsZero()) {
      params.peerRecipientPN = *pn;
    }
  } else if (to.Server == types::kBotServer) {
    own = client_.Store->GetLID().ToNonAD();
  } else if (to.Server == types::kDefaultUserServer && !opts.Peer) {
    auto start = clock->Now();
    auto lid = client_.Store->LIDs->GetLIDForPN(ctx, to);
    if (!lid) return Fail(Errorf("failed to get LID for PN %s: %w", to, lid.error()));
    types::JID found = *lid;
    if (found.IsZero()) {
      client_.Log->Infof("LID for %s not found, fetching user info", to);
      if (!users_)
        return Fail(Errorf("failed to get user info for %s to fill LID cache: %w", to, Error::New("no user module")));
      auto info = users_->users.GetUserInfo(ctx, {to});
      if (!info) return Fail(Errorf("failed to get user info for %s to fill LID cache: %w", to, info.error()));
      if (auto it = info->find(to); it != info->end()) found = it->second.LID;
      if (found.IsZero()) return Fail(Errorf("%w: no LID found for %s from server", kErrRecipientNotOnWhatsApp, to));
    }
    client_.Log->Infof("Replacing SendMessage destination with LID %s -> %s", to, found);
    // The contact's Signal state moves to its LID before the LID is used to encrypt: left under the phone number,
    // a later move (on the contact's next message from its number) would overwrite the session this send opens.
    if (prekeys_) prekeys_->migrateSessionStore(ctx, to.ToNonAD(), found.ToNonAD());
    params.peerRecipientPN = to;
    to = found;
    own = client_.Store->GetLID().ToNonAD();
    resp.DebugTimings.LIDFetch = clock->Now() - start;
  }
  if (opts.MetaInfo) {
    binary::AttrMap a;
    if (opts.MetaInfo->DeprecatedLIDSession) a["deprecated_lid_session"] = *opts.MetaInfo->DeprecatedLIDSession;
    if (!opts.MetaInfo->ThreadMessageID.empty()) {
      a["thread_msg_id"] = opts.MetaInfo->ThreadMessageID;
      a["thread_msg_sender_jid"] = opts.MetaInfo->ThreadMessageSenderJID;
    }
    params.metaNode = binary::Node{"meta", std::move(a), {}};
  }
  resp.Sender = own;
  resp.Chat = to;

  const auto queued = clock->Now();
  if (hooks.before_lock) hooks.before_lock(id);
  // A caller whose context ends stops waiting for the send before it.
  if (auto st = messageSendLock.Lock(ctx); !st) return Fail(ctx.Err().value_or(kErrCanceled));
  SendLockRelease lock(messageSendLock);
  resp.DebugTimings.Queue = clock->Now() - queued;
  // The deadline of the whole wait, a resend after a reconnect included.
  const auto deadline = clock->Now() + timeout;

  if (!opts.Peer) recent_.addRecentMessage(ctx, to, id, std::make_shared<const Message>(message));
  if (message.has_messagecontextinfo() && !message.messagecontextinfo().messagesecret().empty()) {
    const auto& secret = message.messagecontextinfo().messagesecret();
    if (auto st = client_.Store->MsgSecrets->PutMessageSecret(ctx, to, own, id, AsBytes(secret)); !st) {
      client_.Log->Warnf("Failed to store message secret key for outgoing message %s: %v", id, st.error());
    } else {
      client_.Log->Debugf("Stored message secret key for outgoing message %s", id);
    }
  }
  if (opts.CheckGroupPermission && group_meta && !groups::CanSend(group_meta.get(), own, message)) {
    return Fail(kErrNoPermission);
  }

  core::ResponseWaiter waiter = access_.WaitResponse(id);
  Result<Sent> sent = Fail(Errorf("%w %s", kErrUnknownServer, to.Server));
  if (to.Server == types::kGroupServer || to.Server == types::kBroadcastServer) {
    sent = sendGroup(ctx, to, participants, own, id, message, resp.DebugTimings, params);
  } else if (to.Server == types::kNewsletterServer) {
    sent = sendNewsletter(ctx, to, id, message, opts.NewsletterMediaID, resp.DebugTimings);
  } else if (to.Server == types::kDefaultUserServer || to.Server == types::kHiddenUserServer ||
             to.Server == types::kBotServer) {
    sent = opts.Peer ? sendPeerMessage(ctx, to, id, message, resp.DebugTimings)
                     : sendDM(ctx, to, own, id, message, resp.DebugTimings, params);
  }
  if (!sent) {
    access_.CancelResponse(id, waiter);
    return Fail(sent.error());
  }
  if (hooks.after_send) hooks.after_send(id);

  auto start = clock->Now();
  const bool unlimited = timeout < Duration::zero();
  auto got = core::ReceiveWithin(clock, ctx, *waiter, unlimited ? Duration::zero() : timeout);
  if (!got) {
    access_.CancelResponse(id, waiter);
    return Fail(got.error());
  }
  if (!got->has_value()) {
    access_.CancelResponse(id, waiter);
    return Fail(kErrMessageTimedOut);
  }
  resp.DebugTimings.Resp = clock->Now() - start;
  binary::Node answer = std::move(**got);
  if (core::IsDisconnectNode(answer)) {
    start = clock->Now();
    // The resend keeps what is left of the send's own timeout, so a lost
    // answer never holds the send lock past it.
    Duration remaining = Duration::zero();
    if (!unlimited) {
      remaining = deadline - clock->Now();
      if (remaining <= Duration::zero()) return Fail(kErrMessageTimedOut);
    }
    if (hooks.before_resend) hooks.before_resend(id, remaining);
    auto retried = access_.RetryFrame(ctx, "message send", id, answer, sent->data, remaining);
    resp.DebugTimings.Retry = clock->Now() - start;
    if (!retried) {
      if (Is(retried.error(), core::kErrIQTimedOut)) return Fail(kErrMessageTimedOut);
      return Fail(retried.error());
    }
    answer = std::move(*retried);
  }
  auto ag = answer.AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.OptionalUnixTime("t");
  const int code = ag.OptionalInt("error");
  const std::string phash = ag.OptionalString("phash");
  if (!sent->phash.empty() && !phash.empty() && phash != sent->phash) handlePhashMismatch(ctx, to, sent->phash, phash);
  if (code != 0) return Fail(Error::Make<SendFailure>(resp, Errorf("%w %d", kErrServerReturnedError, code)));
  return resp;
}

std::shared_ptr<Sender> InstallSend(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys,
                                    std::shared_ptr<social::UsersModule> users,
                                    std::shared_ptr<groups::Groups> groups) {
  return std::make_shared<Sender>(client, std::move(prekeys), std::move(users), std::move(groups));
}

}  // namespace kestrel::send
