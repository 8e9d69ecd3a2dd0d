// An incoming message stanza from its metadata to its events and the answer
// the server gets.
#include <exception>

#include "protocol/core/stack_trace.h"
#include "protocol/core/types/events/message.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/receive/receiver.h"
#include "protocol/receive/unpad.h"

namespace kestrel::receive {

// Both errors get wrapped with %w on their way up, so compare them with Is. This one lets the loop
// go on to the next payload, and the stanza still gets its answer.
const Error kErrEventAlreadyProcessed = Error::New("event was already processed");
// Tells a storage failure from a bad message: handling stops with neither an event nor a retry
// receipt.
const Error kErrEventBufferDatabase = Error::New("event buffer database error");

namespace {

using types::JID;

// The Meta AI side chat, where undecryptable bot messages are only acknowledged.
bool IsMetaAISideChat(const JID& chat) { return chat.User == "2942131436135992" && chat.Server == types::kBotServer; }

}  // namespace

Receiver::Receiver(core::Client& client, ReceiveHooks hooks)
    : client_(client), access_(client), hooks_(std::move(hooks)) {}

// Without a store the own addresses stay at their defaults, and parsing goes on with them.
Result<types::MessageInfo> Receiver::parseMessageInfo(const binary::Node& node) {
  core::OwnAddresses own;
  if (client_.Store) {
    own.ID = client_.Store->GetID();
    own.LID = client_.Store->GetLID();
  }
  return core::ParseMessageInfo(own, node, client_.Log, hooks_.verified_names);
}

// Takes a stanza through parsing, the address mapping and the push name, and then by one of two
// ways: newsletter messages carry plaintext, all others go to decryptMessages. A stanza that
// cannot be parsed is still answered, with kAckUnparsable.
void Receiver::handleEncryptedMessage(const Context& ctx, const binary::Node& node) {
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    client_.Log->Warnf("Failed to parse message: %v", parsed.error());
    sendAck(ctx, node, kAckUnparsable);
    return;
  }
  types::MessageInfo& info = *parsed;
  // At most one pair is stored per message. The sender's other address belongs to Sender, the
  // recipient's to Chat, and the sender's comes first.
  if (!info.SenderAlt.IsEmpty()) {
    client_.StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    client_.StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  // Verified business names carry no name yet (their certificate is not
  // decoded), so there is no business-name update to start.
  const bool messenger_username = client_.MessengerConfig.has_value() && info.PushName == "username";
  if (!info.PushName.empty() && info.PushName != "-" && !messenger_username && hooks_.push_names) {
    // info is captured by value because the task can run after parsed is gone.
    access_.Background(client_.BackgroundEventCtx, [update = hooks_.push_names, info](const Context& bg) {
      update(bg, info.Sender, info.SenderAlt, info, info.PushName);
    });
  }
  info.StanzaTag = node.Tag;
  if (info.Sender.Server == types::kNewsletterServer) {
    // finish takes the "handler failed" flag that handlePlaintextMessage returns, so it has to be
    // called after the dispatch.
    auto finish = access_.MaybeDeferredAck(ctx, node);
    finish(handlePlaintextMessage(ctx, info, node));
    return;
  }
  decryptMessages(ctx, info, node);
}

// Returns true only when an event handler failed. Missing or malformed plaintext gives false, as
// there is nothing a handler could do better next time.
bool Receiver::handlePlaintextMessage(const Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  const binary::Node* plaintext = node.FindChildByTag({"plaintext"});
  if (plaintext == nullptr) return false;
  const Bytes* content = std::get_if<Bytes>(&plaintext->Content);
  if (content == nullptr) {
    client_.Log->Warnf("Plaintext message from %s doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (content->size() > kMaxPlaintextSize || !msg->ParseFromArray(content->data(), static_cast<int>(content->size()))) {
    client_.Log->Warnf("Error unmarshaling plaintext message from %s: %v", info.SourceString(),
                       Error::New("invalid message record"));
    return false;
  }
  storeMessageSecret(ctx, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  if (const binary::Node* meta = node.FindChildByTag({"meta"})) {
    auto ag = meta->AttrGetter();
    evt.NewsletterMeta =
        types::NewsletterMessageMeta{ag.GetUnixMilli("msg_edit_t", false).first, ag.OptionalUnixTime("original_msg_t")};
  }
  return client_.dispatchEvent(evt.UnwrapRaw());
}

// Keeps an exception in one message from ending the receiving thread, and still answers the
// stanza. Objects of decryptMessagesUnguarded are destroyed before the catch block runs, so a held
// message has been handed on by then.
void Receiver::decryptMessages(const Context& ctx, types::MessageInfo& info, const binary::Node& node) {
  try {
    decryptMessagesUnguarded(ctx, info, node);
  } catch (const std::exception& e) {
    client_.Log->Errorf("Message decryption for %s panicked: %v\n%s", info.ID, e.what(), core::StackTrace());
    sendAck(ctx, node, 0);
  }
}

// Finds the address under which the sender's session is kept. Phone number senders move to their
// LID when one is known, first from the stanza and then from the store, and the session is
// migrated before the LID is returned. Bots and other servers keep Sender.
JID Receiver::chooseEncryptionJID(const Context& ctx, types::MessageInfo& info) {
  JID jid = info.Sender;
  if (info.Sender.Server != types::kDefaultUserServer || info.Sender.IsBot()) return jid;
  auto migrate = [&](const JID& lid) {
    // The prekey module does the migration when installed, otherwise the session store does. A
    // failed migration is logged and the LID is used all the same.
    if (hooks_.prekeys) {
      hooks_.prekeys->migrateSessionStore(ctx, info.Sender, lid);
    } else if (auto st = client_.Store->Sessions->MigratePNToLID(ctx, info.Sender, lid); !st) {
      client_.Log->Errorf("Failed to migrate signal store from %s to %s: %v", info.Sender, lid, st.error());
    }
  };
  if (info.SenderAlt.Server == types::kHiddenUserServer) {
    migrate(info.SenderAlt);
    return info.SenderAlt;
  }
  // Neither a failed lookup nor an unknown LID stops the message: both go on with the phone
  // number.
  auto lid = client_.Store->LIDs->GetLIDForPN(ctx, info.Sender);
  if (!lid) {
    client_.Log->Errorf("Failed to get LID for %s: %v", info.Sender, lid.error());
    return jid;
  }
  if (lid->IsEmpty()) {
    client_.Log->Debugf("No LID found for %s", info.Sender);
    return jid;
  }
  JID device_lid = *lid;
  // Sessions belong to single devices, so the sender's device number is put on the LID that was
  // found. For a sender on device 3 the session used is that of device 3 of the LID.
  device_lid.Device = info.Sender.Device;
  migrate(device_lid);
  // Filled in for the events and receipts that are built from info later.
  info.SenderAlt = device_lid;
  return device_lid;
}

// Decrypts the payloads of a stanza in order, dispatches each one and sends a single answer at the
// end. A failed handler returns early without an answer, and a message held for display leaves its
// answer to the confirmation.
void Receiver::decryptMessagesUnguarded(const Context& ctx, types::MessageInfo& info, const binary::Node& node) {
  const auto& log = client_.Log;
  const binary::Node* unavailable = node.FindChildByTag({"unavailable"});
  // The mark counts only when there is no encrypted payload beside it; otherwise the payload is
  // decrypted as usual.
  if (unavailable != nullptr && node.FindChildByTag({"enc"}) == nullptr) {
    auto uag = unavailable->AttrGetter();
    std::string type = uag.String("type");
    log->Warnf("Unavailable message %s from %s (type: %q)", info.ID, info.SourceString(), type);
    events::UndecryptableMessage evt;
    evt.Info = info;
    evt.IsUnavailable = true;
    evt.UnavailableType = type;
    if (client_.dispatchEvent(evt)) {
      log->Warnf("Handler for unavailable message %s failed", info.ID);
      return;
    }
    // The phone holds what the service could not deliver (asked only with
    // AutomaticMessageRerequestFromPhone); a view-once or a dropped message it cannot give.
    const bool ask_phone = type != "view_once" && type != "sender_drop";
    // node and info are copied into the step, which may run in the background after this method
    // has returned.
    backgroundIfAsyncAck(ctx, [this, node, info, ask_phone](const Context& c) {
      if (ask_phone && client_.RequestMessageFromPhoneHook) client_.RequestMessageFromPhoneHook(c, info, true);
      sendAck(c, node, 0);
    });
    return;
  }

  {
    std::lock_guard<std::mutex> g(awaiting_mu_);
    if (awaiting_.count(info.ID) != 0) {
      // Delivered again while the first copy is on its way to be shown: its confirmation answers for both.
      log->Infof("Ignoring message %s from %s: it is still waiting to be shown", info.ID, info.SourceString());
      return;
    }
  }
  log->Debugf("Decrypting message from %s", info.SourceString());
  // Has to run before info is copied into pending, because it may fill in SenderAlt.
  const JID enc_jid = chooseEncryptionJID(ctx, info);
  // An earlier delivery, before the sender's LID was known, buffered the payload under the phone number.
  const JID alt_jid = enc_jid == info.Sender ? JID{} : info.Sender;
  // Shared, because a held message needs its stanza, info and hashes after this method has
  // returned.
  auto pending = std::make_shared<PendingStanza>();
  pending->receiver = this;
  pending->node = node;
  pending->info = info;
  // A held message whose stanza ends on another way (a later payload that fails) still waits for its confirmation.
  struct EndOfDispatch {
    Receiver& receiver;
    std::shared_ptr<PendingStanza>& pending;
    // Runs on every way out, exceptions included. Code that gives up the hold must set held to
    // false first, or the stanza would be handed on as still waiting.
    ~EndOfDispatch() {
      if (pending->held) receiver.endHeldDispatch(pending);
    }
  } end_of_dispatch{*this, pending};

  // These flags choose the answer: no enc child gives kAckNoEncryptedPayload, an undecodable
  // payload gives kAckUndecodable, anything else a receipt. saw_direct only tells
  // handleUndecryptable whether a missing sender key might have come with this stanza.
  bool saw_enc = false;
  bool saw_direct = false;
  bool undecodable = false;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "enc") continue;
    saw_enc = true;
    auto ag = child.AttrGetter();
    auto type_it = child.Attrs.find("type");
    if (type_it == child.Attrs.end()) continue;
    const std::string enc_type = ag.OptionalString("type");
    Result<Decrypted> decrypted = Fail(Error::New("no payload"));
    if (enc_type == e2e::kMessageTypePreKey || enc_type == e2e::kMessageTypeWhisper) {
      decrypted = decryptDM(ctx, child, enc_jid, enc_type == e2e::kMessageTypePreKey, info.Timestamp, alt_jid);
      // Set even if decryption failed, since what counts is that the stanza carried such a
      // payload.
      saw_direct = true;
    } else if (enc_type == "skmsg" && info.IsGroup) {
      decrypted = decryptGroupMsg(ctx, child, enc_jid, info.Chat, info.Timestamp, alt_jid);
    } else if (enc_type == "msmsg" && info.Sender.IsBot()) {
      decrypted = decryptBotMsg(ctx, child, info);
    } else {
      log->Warnf("Unhandled encrypted message (type %s) from %s", enc_type, info.SourceString());
      continue;
    }

    if (!decrypted) {
      const Error& err = decrypted.error();
      if (Is(err, kErrEventAlreadyProcessed)) {
        log->Debugf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), err);
        continue;
      }
      // The counter was used before, so a retry would bring nothing new; the payload is skipped
      // like an already processed one.
      if (Is(err, e2e::kErrOldCounter)) {
        log->Warnf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), err);
        continue;
      }
      if (enc_type == "msmsg" && IsMetaAISideChat(info.Chat)) {
        log->Warnf("Ignoring undecryptable message %s in Meta AI side chat: %v", info.ID, err);
        backgroundIfAsyncAck(ctx, [this, node](const Context& c) { sendAck(c, node, kAckUndecryptableBot); });
        return;
      }
      // The first payload that fails ends the stanza: later ones are not tried, and
      // handleUndecryptable takes care of the answer.
      handleUndecryptable(ctx, info, node, child, enc_type, err, saw_direct);
      return;
    }

    const int retry_count = static_cast<int>(ag.OptionalInt("count"));
    const int64_t version = ag.OptionalInt("v");
    bool handler_failed = false;
    if (decrypted->too_large > 0) {
      // It did decrypt, so no retry receipt: answered as an undecodable payload, and
      // the user learns that it came (the undecodable path raises no event of its own).
      log->Warnf("Not decoding message %s from %s: %v (%d bytes)", info.ID, info.SourceString(), kErrPlaintextTooLarge,
                 decrypted->too_large);
      undecodable = true;
      handler_failed = client_.dispatchEvent(events::TooLargeMessage{info, decrypted->too_large});
    } else if (version == 2) {
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      const Bytes& plain = decrypted->plaintext;
      if (!msg->ParseFromArray(plain.data(), static_cast<int>(plain.size()))) {
        log->Warnf("Error unmarshaling decrypted message from %s: %v", info.SourceString(),
                   Error::New("invalid message record"));
        undecodable = true;
        continue;
      }
      // Makes pending the current stanza just for the handler call, through which the message can
      // be held.
      CurrentStanza current(pending);
      handler_failed = handleDecryptedMessage(ctx, info, std::move(msg), retry_count);
    } else if (version == 3) {
      // Stand-in: the transport records of Messenger accounts are not decoded.
      log->Warnf("Failed to decode armadillo message from %s: %v", info.SourceString(),
                 Error::New("armadillo payloads are not supported"));
      undecodable = true;
    } else {
      log->Warnf("Unknown version %d in decrypted message from %s", version, info.SourceString());
    }
    // No receipt is sent and the plaintext stays in the buffer, so a redelivery gets it from
    // bufferedDecrypt and reaches the handler again. Clearing held keeps end_of_dispatch from
    // handing the stanza on.
    if (handler_failed) {
      log->Warnf("Handler for %s failed", info.ID);
      if (pending->held) dropHold(info.ID);
      pending->held = false;
      return;
    }
    // The hash is empty for bot messages and for payloads decrypted while the buffer was off.
    if (decrypted->hash && EnableDecryptedEventBuffer.load()) {
      // A message on its way to be shown keeps its plaintext until it has been, so that a crash before shows it
      // after the redelivery.
      if (pending->held) {
        pending->hashes.push_back(*decrypted->hash);
      } else {
        clearBufferedPlaintext(ctx, *decrypted->hash, info.ID);
      }
    }
  }

  if (pending->held) {
    // The receipt waits for the confirmation; an answer with an error code is not a receipt and goes now.
    if (saw_enc && !undecodable) return;  // end_of_dispatch hands it on
    // Reached, for example, when the first payload is held and the second does not parse. The hold
    // is given up, the hashes kept back for it are cleared now, and kAckUndecodable goes out
    // below.
    dropHold(info.ID);
    pending->held = false;
    for (const auto& hash : pending->hashes) clearBufferedPlaintext(ctx, hash, info.ID);
  }
  backgroundIfAsyncAck(ctx, [this, node, info, saw_enc, undecodable,
                             after = std::move(pending->after_receipt)](const Context& c) {
    if (!saw_enc) {
      sendAck(c, node, kAckNoEncryptedPayload);
    } else if (undecodable) {
      sendAck(c, node, kAckUndecodable);
    } else {
      sendMessageReceipt(c, info, node);
    }
    // These functions wait until the answer has been sent, whichever of the three it was.
    for (const auto& fn : after) fn();
  });
}

// Tells the user about a message that could not be decrypted and asks the sender to send it again.
// Returns true only when the event handler failed, in which case no answer is sent.
bool Receiver::handleUndecryptable(const Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                                   const binary::Node& enc, const std::string& enc_type, const Error& err,
                                   bool direct_payload_seen) {
  const auto& log = client_.Log;
  log->Warnf("Error decrypting message %s from %s: %v", info.ID, info.SourceString(), err);
  // A cancelled context or a storage error says nothing about the message itself, so it must
  // neither be reported as undecryptable nor requested again.
  if (ctx.Done() || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || Is(err, kErrEventBufferDatabase)) {
    return false;
  }
  events::UndecryptableMessage evt;
  evt.Info = info;
  // All three conditions are needed. A stanza with just an "skmsg" and no sender key is marked
  // unavailable, and the retry receipt then forces keys; if a direct payload came before it, both
  // stay false.
  evt.IsUnavailable = enc_type == "skmsg" && !direct_payload_seen && Is(err, e2e::kErrNoSenderKey);
  evt.DecryptFailMode = enc.AttrGetter().OptionalString("decrypt-fail");
  // The payload's own attribute wins; the one on "meta" is a fallback for the whole stanza.
  if (evt.DecryptFailMode.empty()) {
    if (const binary::Node* meta = node.FindChildByTag({"meta"})) {
      evt.DecryptFailMode = meta->AttrGetter().OptionalString("decrypt-fail");
    }
  }
  if (client_.dispatchEvent(evt)) {
    log->Warnf("Handler for undecryptable message %s failed", info.ID);
    return true;
  }
  // Bot messages get an error code and no retry receipt, as they do not depend on a Signal session
  // that could be renewed.
  if (enc_type == "msmsg") {
    backgroundIfAsyncAck(ctx, [this, node](const Context& c) { sendAck(c, node, kAckUndecryptableBot); });
    return false;
  }
  const bool force_keys = evt.IsUnavailable;
  // In synchronous mode the retry receipt goes out before the ack, both on the caller's context.
  if (client_.SynchronousAck) {
    sendRetryReceipt(ctx, node, info, force_keys);
    sendAck(ctx, node, 0);
  } else {
    // The worker's context outlives this handler's, as the retry receipt must.
    access_.Background(client_.BackgroundEventCtx, [this, node, info, force_keys](const Context& c) {
      sendRetryReceipt(c, node, info, force_keys);
    });
    access_.Background(client_.BackgroundEventCtx, [this, node](const Context& c) { sendAck(c, node, 0); });
  }
  return false;
}

// Protocol parts are processed before the event is dispatched. If that fails, the result is true
// as for a failed handler, so the caller sends no receipt and the event is not raised.
bool Receiver::handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                                      std::shared_ptr<const WAWebProtobufsE2E::Message> msg, int retry_count) {
  if (!processProtocolParts(ctx, info, *msg)) return true;
  events::Message evt;
  evt.Info = info;
  // Moved only now, because processProtocolParts still reads the message above.
  evt.RawMessage = std::move(msg);
  evt.RetryCount = retry_count;
  return client_.dispatchEvent(evt.UnwrapRaw());
}

// In synchronous mode the step has finished when this returns. Otherwise it gets the longer-lived
// background context and may run later, so a step must own what it captures.
void Receiver::backgroundIfAsyncAck(const Context& ctx, std::function<void(const Context&)> step) {
  if (client_.SynchronousAck) {
    step(ctx);
    return;
  }
  access_.Background(client_.BackgroundEventCtx, std::move(step));
}

}  // namespace kestrel::receive
