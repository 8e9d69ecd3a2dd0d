// One encrypted payload to plaintext: the Signal session or sender key, the
// optional buffer that keeps each ciphertext from being decrypted twice, and
// the padding.
#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/receive/receiver.h"
#include "protocol/receive/unpad.h"

namespace kestrel::receive {

namespace {

using types::JID;

// The view borrows the bytes held by enc, so the node must outlive the result. Content of another
// kind, such as child nodes, is an error.
Result<ByteView> ContentBytes(const binary::Node& enc) {
  const Bytes* content = std::get_if<Bytes>(&enc.Content);
  if (content == nullptr) return Fail(Error::New("message content is not a byte slice"));
  return ByteView(*content);
}

// SHA-256 over the ciphertext, each label after a zero byte, then two zero bytes.
template <class Labels>
store::Hash32 CiphertextHash(ByteView ciphertext, const Labels& labels) {
  // The labels are part of the input so that the same ciphertext under another address or message
  // kind gets another key. The zero bytes keep label borders apart: {"ab", "c"} gives 00 ab 00 c
  // 00 00, while {"a", "bc"} gives 00 a 00 bc 00 00.
  Bytes input(ciphertext.begin(), ciphertext.end());
  for (const auto& label : labels) {
    input.push_back(0);
    input.insert(input.end(), label.begin(), label.end());
  }
  input.push_back(0);
  input.push_back(0);
  auto digest = crypto::Sha256(input);
  store::Hash32 out{};
  if (digest) std::copy(digest->begin(), digest->end(), out.begin());
  return out;
}

}  // namespace

// Looks for the ciphertext in the buffer first and runs decrypt only when no key matches. The hash
// in the result is the entry the caller has to clear once the message has been handled.
Result<Receiver::Decrypted> Receiver::bufferedDecrypt(const Context& ctx, ByteView ciphertext,
                                                      std::initializer_list<std::string> labels,
                                                      types::Timestamp server_time, const DecryptFn& decrypt,
                                                      const std::vector<std::string>& alt_labels) {
  // With the buffer off there is no entry to clear later, which the caller sees from the empty
  // hash.
  if (!EnableDecryptedEventBuffer.load()) {
    auto plain = decrypt(ctx);
    if (!plain) return Fail(plain.error());
    return Decrypted{std::move(*plain), std::nullopt};
  }
  const store::Hash32 hash = CiphertextHash(ciphertext, labels);
  auto& buffer = *client_.Store->EventBuffer;
  // The sender's address may have changed between two deliveries (its LID became known meanwhile, and the Signal
  // session moved there): an entry under the other address is the same ciphertext.
  std::vector<store::Hash32> candidates{hash};
  if (!alt_labels.empty()) candidates.push_back(CiphertextHash(ciphertext, alt_labels));
  for (const auto& candidate : candidates) {
    auto existing = buffer.GetBufferedEvent(ctx, candidate);
    // A failed lookup must not fall through to decryption, as it cannot tell whether this
    // ciphertext was decrypted before. The wrapped kErrEventBufferDatabase makes
    // handleUndecryptable stop without an event or a retry receipt.
    if (!existing) {
      return Fail(Errorf("%w: failed to get buffered event: %w", kErrEventBufferDatabase, existing.error()));
    }
    if (!*existing) continue;
    // Plaintext still in the entry means that an earlier delivery was decrypted but not finished,
    // so it is handed out again. The matching candidate is returned instead of hash, so that the
    // later clearing hits the entry that was found, even one under the other address.
    if ((*existing)->Plaintext) {
      client_.Log->Debugf("Returning previously decrypted plaintext (inserted %v)", (*existing)->InsertTime);
      return Decrypted{*(*existing)->Plaintext, candidate};
    }
    client_.Log->Debugf("Returning event already processed error (inserted %v)", (*existing)->InsertTime);
    // An entry without plaintext was finished earlier. decryptMessagesUnguarded recognises this
    // error, skips the payload and asks for no retry.
    return Fail(Errorf("%w at %v", kErrEventAlreadyProcessed, (*existing)->InsertTime));
  }
  Bytes plaintext;
  // Keeps the error of decrypt itself, whatever the transaction reports after the rollback,
  // because callers compare it with Is to choose between ignoring, retrying and clearing an
  // identity.
  std::optional<Error> decrypt_error;
  // decrypt gets the transaction's context and opens its session store with it, so the session
  // change and the saved plaintext belong together. Were the session to advance without the
  // plaintext being saved, a redelivery could not be decrypted again.
  auto st = buffer.DoDecryptionTxn(ctx, [&](const Context& txn) -> Status {
    auto plain = decrypt(txn);
    if (!plain) {
      decrypt_error = plain.error();
      return Fail(plain.error());
    }
    if (auto put = buffer.PutBufferedEvent(txn, hash, *plain, server_time); !put) {
      return Fail(Errorf("%w: failed to save decrypted event to buffer: %w", kErrEventBufferDatabase, put.error()));
    }
    // Moved out only after PutBufferedEvent has read it.
    plaintext = std::move(*plain);
    return Ok();
  });
  if (decrypt_error) return Fail(*decrypt_error);
  if (!st) return Fail(st.error());
  client_.Log->Debugf("Successfully decrypted and saved event");
  return Decrypted{std::move(plaintext), hash};
}

// Drops the plaintext but leaves the entry, which from then on answers a repeated delivery with
// kErrEventAlreadyProcessed. A failure is only logged, since the message itself has been handled.
// The call also starts the cleanup of old hashes when one is due.
void Receiver::clearBufferedPlaintext(const Context& ctx, const store::Hash32& hash, const std::string& id) {
  auto& buffer = *client_.Store->EventBuffer;
  if (auto st = buffer.ClearBufferedEventPlaintext(ctx, hash); !st) {
    client_.Log->Warnf("Failed to clear buffered event plaintext %s for %s: %v", HexEncode(hash), id, st.error());
  } else {
    client_.Log->Debugf("Deleted event plaintext from buffer %s for %s", HexEncode(hash), id);
  }
  const auto now = access_.Clock()->Now();
  {
    // Check and update happen under one lock, so concurrent calls start at most one cleanup per
    // kBufferClearInterval. A finished context returns before the time is set, which leaves the
    // cleanup to the next call.
    std::lock_guard<std::mutex> g(buffer_clear_mu_);
    if (ctx.Done() || now - last_buffer_clear_ < kBufferClearInterval) return;
    last_buffer_clear_ = now;
  }
  // The task captures the store and the log by value, as it may run after this call has returned.
  access_.Background(client_.BackgroundEventCtx, [store = client_.Store, log = client_.Log](const Context& bg) {
    if (auto st = store->EventBuffer->DeleteOldBufferedHashes(bg); !st) {
      log->Warnf("Failed to delete old buffered hashes: %v", st.error());
    }
  });
}

// Too large a plaintext counts as success: its size goes into too_large and its bytes are dropped.
// The caller can then report it with an event, where an error would lead to a retry receipt for a
// message that did decrypt.
Status Receiver::unpadOrSetAside(Decrypted& decrypted, const binary::Node& enc) {
  if (decrypted.plaintext.size() > kMaxPlaintextSize) {
    decrypted.too_large = decrypted.plaintext.size();
    decrypted.plaintext = Bytes();
    return Ok();
  }
  // The padding depends on the payload's "v" attribute, the same number by which
  // decryptMessagesUnguarded later picks the decoder.
  auto unpadded = UnpadMessage(decrypted.plaintext, static_cast<int>(enc.AttrGetter().OptionalInt("v")));
  if (!unpadded) return Fail(unpadded.error());
  decrypted.plaintext = std::move(*unpadded);
  return Ok();
}

// from selects the Signal session and forms the buffer key. alt_from adds a second key for the
// lookup and is never used to decrypt.
Result<Receiver::Decrypted> Receiver::decryptDM(const Context& ctx, const binary::Node& enc, const JID& from,
                                                bool is_prekey, types::Timestamp server_time, const JID& alt_from) {
  auto content = ContentBytes(enc);
  if (!content) return Fail(content.error());
  const types::SignalAddress address = from.SignalAddress();
  const std::string from_text = from.String();
  const std::string alt_text = alt_from.IsEmpty() ? std::string() : alt_from.String();
  auto& device = *client_.Store;
  Result<Decrypted> decrypted = Fail(Error::New("no payload"));
  // A payload the library cannot read fails with its own text, before the buffer or a session is involved.
  if (auto parsed = is_prekey ? e2e::ParsePreKeyMessage(*content) : e2e::ParseMessage(*content); !parsed) {
    return Fail(parsed.error());
  }
  if (is_prekey) {
    // Only the exact text "false" makes the message stateless; a missing attribute stores the
    // session as usual.
    const bool stateless = enc.AttrGetter().OptionalString("state") == "false";
    if (stateless) client_.Log->Debugf("Not storing session from stateless prekey message from %s", from);
    // The store is built inside the lambda because it needs the context that bufferedDecrypt
    // passes, which is the transaction's when the buffer is on. The captures are references, so
    // run must not outlive this call.
    auto run = [&](const Context& c) -> Result<Bytes> {
      auto store = e2e::SignalStore::New(device, c, stateless);
      if (!store) return Fail(store.error());
      return e2e::DecryptPreKeyMessage(*store, address, *content);
    };
    const std::vector<std::string> alt =
        alt_text.empty() ? std::vector<std::string>{} : std::vector<std::string>{"prekey", alt_text};
    decrypted = bufferedDecrypt(ctx, *content, {"prekey", from_text}, server_time, run, alt);
    // One second attempt, and only if the client accepts changed identities by itself. The stored
    // identity has to be cleared first, or the same check would fail again.
    if (!decrypted && Is(decrypted.error(), e2e::kErrUntrustedIdentity) && client_.AutoTrustIdentity) {
      client_.Log->Warnf(
          "Got %v error while trying to decrypt prekey message from %s, clearing stored identity and "
          "retrying",
          decrypted.error(), from);
      Status cleared = hooks_.prekeys ? hooks_.prekeys->clearUntrustedIdentity(ctx, from)
                                      : Fail(Error::New("no prekey module installed"));
      if (!cleared) return Fail(Errorf("failed to clear untrusted identity: %w", cleared.error()));
      // No alternative labels this time: the error came from decrypting, so the first call had
      // already looked under both keys and found nothing. If this attempt fails too, its error is
      // the one returned.
      decrypted = bufferedDecrypt(ctx, *content, {"prekey", from_text}, server_time, run);
    }
    if (!decrypted) return Fail(Errorf("failed to decrypt prekey message: %w", decrypted.error()));
  } else {
    auto run = [&](const Context& c) -> Result<Bytes> {
      auto store = e2e::SignalStore::New(device, c);
      if (!store) return Fail(store.error());
      return e2e::DecryptMessage(*store, address, *content);
    };
    const std::vector<std::string> alt =
        alt_text.empty() ? std::vector<std::string>{} : std::vector<std::string>{"normal", alt_text};
    // The "normal" label keeps these buffer keys apart from those of prekey messages.
    decrypted = bufferedDecrypt(ctx, *content, {"normal", from_text}, server_time, run, alt);
    if (!decrypted) return Fail(Errorf("failed to decrypt normal message: %w", decrypted.error()));
  }
  if (auto st = unpadOrSetAside(*decrypted, enc); !st) return Fail(Errorf("failed to unpad message: %w", st.error()));
  return decrypted;
}

// Decrypts with the sender key, found by group and sender together. The group is also one of the
// labels, so equal ciphertext in two groups has two buffer entries.
Result<Receiver::Decrypted> Receiver::decryptGroupMsg(const Context& ctx, const binary::Node& enc, const JID& from,
                                                      const JID& chat, types::Timestamp server_time,
                                                      const JID& alt_from) {
  auto content = ContentBytes(enc);
  if (!content) return Fail(content.error());
  const std::string group = chat.String();
  const types::SignalAddress sender = from.SignalAddress();
  // As in decryptDM, an unreadable payload fails before the buffer or the key store is touched.
  if (auto parsed = e2e::ParseGroupMessage(*content); !parsed) return Fail(parsed.error());
  auto run = [&](const Context& c) -> Result<Bytes> {
    auto store = e2e::SignalStore::New(*client_.Store, c);
    if (!store) return Fail(store.error());
    return e2e::DecryptGroupMessage(*store, group, sender, *content);
  };
  const std::vector<std::string> alt = alt_from.IsEmpty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"senderkey", group, alt_from.String()};
  auto decrypted = bufferedDecrypt(ctx, *content, {"senderkey", group, from.String()}, server_time, run, alt);
  if (!decrypted) return Fail(Errorf("failed to decrypt group message: %w", decrypted.error()));
  if (auto st = unpadOrSetAside(*decrypted, enc); !st) return Fail(st.error());
  return decrypted;
}

// Bot replies are sealed with the secret of the message they answer, not with a Signal session.
// They bypass the buffer and the unpadding, so the result has no hash and nothing is cleared
// afterwards.
Result<Receiver::Decrypted> Receiver::decryptBotMsg(const Context& ctx, const binary::Node& enc,
                                                    const types::MessageInfo& info) {
  if (!hooks_.secrets) return Fail(Error::New("no message secret module installed"));
  auto content = ContentBytes(enc);
  if (!content) return Fail(content.error());
  WAWebProtobufsE2E::MessageSecretMessage sealed;
  // The size is checked before it is narrowed to the int that the parser takes.
  if (content->size() > kMaxPlaintextSize ||
      !sealed.ParseFromArray(content->data(), static_cast<int>(content->size()))) {
    return Fail(Errorf("failed to unmarshal MessageSecretMessage protobuf: %v", Error::New("invalid record")));
  }
  JID target_sender = info.MsgMetaInfo.TargetSender;
  // Without a named target the message answered is taken to be our own: under our LID for a sender
  // on the bot server, else under our ID, which is an empty JID when none is set.
  if (target_sender.IsEmpty()) {
    target_sender = info.Sender.Server == types::kBotServer ? client_.Store->GetLID().ToNonAD()
                                                            : client_.Store->GetID().value_or(JID()).ToNonAD();
  }
  const std::string& target_id = info.MsgMetaInfo.TargetID;
  auto secret = client_.Store->MsgSecrets->GetMessageSecret(ctx, info.Chat, target_sender, target_id);
  if (!secret) return Fail(Errorf("failed to get message secret for %s: %v", target_id, secret.error()));
  // A missing secret is a successful lookup with an empty value, so it needs a check of its own.
  if (secret->first.empty()) return Fail(Errorf("message secret for %s not found", target_id));
  const auto& bot = info.MsgBotInfo;
  std::string edit_target = info.ID;
  // For an "inner" or "last" edit the ID of the edited message is tried first. With ID B2 and
  // EditTargetID A1, decryption runs with A1 and, if that fails, with B2; any other edit type uses
  // B2 alone.
  if ((bot.EditType == "inner" || bot.EditType == "last") && !bot.EditTargetID.empty()) edit_target = bot.EditTargetID;
  auto plain = hooks_.secrets->decryptBotMessage(ctx, secret->first, sealed, info, edit_target, target_sender);
  if (!plain && edit_target != info.ID) {
    // This result replaces the first one, so when both attempts fail the error reported is that of
    // the message's own ID.
    plain = hooks_.secrets->decryptBotMessage(ctx, secret->first, sealed, info, info.ID, target_sender);
    if (plain) {
      client_.Log->Debugf("Decrypted bot message %s using own ID instead of edit target ID %s", info.ID, edit_target);
    }
  }
  if (!plain) return Fail(plain.error());
  return Decrypted{std::move(*plain), std::nullopt};
}

}  // namespace kestrel::receive
