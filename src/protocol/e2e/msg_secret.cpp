/*
 * Encrypts and decrypts payloads that refer to an earlier message, using keys derived from that
 * message's stored secret. The usual path finds the original sender, loads the secret from the
 * device's MsgSecrets store, derives a key with generateMsgSecretKey and runs AES-GCM with it.
 * Poll votes and secret-encrypted edits are protobuf layers over encryptMsgSecret and
 * decryptMsgSecret. The bot functions first pass the secret through one more derivation and do
 * their own key handling. Both ends must build the same derivation input byte for byte, so any
 * change to its order or JID form makes decryption fail.
 */
#include "protocol/e2e/msg_secret.h"

#include <chrono>

#include "base/format.h"
#include "protocol/core/errors.h"

namespace kestrel::e2e {

const Error kErrOrigSecretNotFound = Error::New("original message secret key not found");
const Error kErrUnexpectedServer = Error::New("unexpected server");
const Error kErrNotPollUpdate = Error::New("given message isn't a poll update message");
const Error kErrNotSecretEncrypted = Error::New("given message isn't a secret encrypted message");

namespace {

bool IsUserServer(std::string_view server) {
  return server == types::kDefaultUserServer || server == types::kHiddenUserServer;
}

// For these uses the message ID and modifier are also authenticated as AES-GCM additional data.
// Both ends must agree on this set, because sealing with additional data and opening without it
// fails authentication.
bool UsesAdditionalData(std::string_view use) {
  return use == kUseBotMessage || use == kUsePollVote || use == kUseEventResponse;
}

Bytes ToBytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Serialize(const google::protobuf::MessageLite& msg) {
  std::string out;
  msg.SerializeToString(&out);
  return out;
}

// Bot messages don't use the stored secret directly: it goes through HKDF with its own label
// first, and the result serves as the secret of the per-message derivation. The 32 bytes requested
// fill Key32 exactly.
Result<crypto::Key32> BotSecret(ByteView secret) {
  auto derived = crypto::HkdfSha256(secret, {}, ToBytes("Bot Message"), 32);
  if (!derived) return Fail(derived.error());
  crypto::Key32 out{};
  std::copy(derived->begin(), derived->end(), out.begin());
  return out;
}

}  // namespace

// Both sizes come from the peer's message. A payload of exactly 16 bytes passes, being a tag over
// an empty plaintext, while 15 bytes is rejected.
Status CheckSecretCiphertext(ByteView payload, ByteView iv) {
  if (iv.size() != kSecretIVSize) {
    return Fail(Errorf("invalid secret message IV length %d (want %d)", iv.size(), kSecretIVSize));
  }
  if (payload.size() < kSecretTagSize) {
    return Fail(
        Errorf("secret message payload of %d bytes is shorter than its %d-byte tag", payload.size(), kSecretTagSize));
  }
  return Ok();
}

Result<MsgSecretKey> generateMsgSecretKey(std::string_view use, std::string_view orig_msg_id,
                                          const types::JID& orig_sender, const types::JID& modification_sender,
                                          ByteView secret) {
  const std::string orig = orig_sender.ToNonAD().String();
  const std::string modifier = modification_sender.ToNonAD().String();
  std::string info;
  // The parts are joined without separators, so their order is fixed. For ID "A1", original sender
  // text S, modifier text M and use "Poll Vote", the info is "A1" S M "Poll Vote".
  info.append(orig_msg_id).append(orig).append(modifier).append(use);
  auto key = crypto::HkdfSha256(secret, {}, ToBytes(info), 32);
  if (!key) return Fail(key.error());
  MsgSecretKey out;
  std::copy(key->begin(), key->end(), out.key.begin());
  // The additional data is the message ID, one zero byte, then the modifier's JID without agent
  // and device; with ID "A1" and modifier M that is "A1", 0x00, M. Other uses leave it unset, and
  // callers then pass empty data.
  if (UsesAdditionalData(use)) {
    Bytes ad;
    ad.insert(ad.end(), orig_msg_id.begin(), orig_msg_id.end());
    ad.push_back(0);
    ad.insert(ad.end(), modifier.begin(), modifier.end());
    out.additional_data = std::move(ad);
  }
  return out;
}

// A vote carries these hashes instead of names. Order and duplicates are kept, and an empty list
// gives an empty result.
std::vector<crypto::Key32> HashPollOptions(const std::vector<std::string>& option_names) {
  std::vector<crypto::Key32> out;
  out.reserve(option_names.size());
  // SHA-256 of a buffer in memory cannot fail short of an allocation failure.
  for (const auto& name : option_names) out.push_back(crypto::Sha256(ToBytes(name)).value_or(crypto::Key32{}));
  return out;
}

WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& info) {
  WACommon::MessageKey key;
  key.set_remotejid(info.Chat.String());
  key.set_fromme(info.IsFromMe);
  key.set_id(info.ID);
  // In a group the chat JID doesn't tell who sent the message, so the sender is added;
  // getOrigSenderFromKey reads this field back for chats that aren't on a user server.
  if (info.IsGroup) key.set_participant(info.Sender.String());
  return key;
}

Result<types::JID> getOrigSenderFromKey(const events::Message& referring, const WACommon::MessageKey& key) {
  // The key is written from the referring sender's point of view, so fromme means that this sender
  // also wrote the original message, not that the local account did.
  if (key.fromme()) return referring.Info.Sender;
  // In a one-to-one chat the other party is the remote JID itself; elsewhere the remote JID names
  // the chat and the sender is in participant.
  const std::string& text = IsUserServer(referring.Info.Chat.Server) ? key.remotejid() : key.participant();
  auto parsed = types::ParseJID(text);
  if (!parsed) return Fail(Errorf("failed to parse JID %q of original message sender: %w", text, parsed.error()));
  // A JID that parses but names a group or another kind of server can't be a message's sender, so
  // it is refused before it reaches the secret lookup or the key.
  if (!IsUserServer(parsed->Server)) {
    return Fail(Errorf("failed to parse JID %q of original message sender: %w", text, kErrUnexpectedServer));
  }
  return *parsed;
}

// Seals plaintext under the secret of an earlier message. That secret must already be in the store
// under the chat, sender and message ID given, otherwise the call fails with
// kErrOrigSecretNotFound or the store's error.
Result<EncryptedSecretValue> MessageSecrets::encryptMsgSecret(const Context& ctx, std::string_view use,
                                                              const types::JID& own_modification_sender,
                                                              const types::JID& chat, const types::JID& orig_sender,
                                                              const std::string& orig_msg_id, ByteView plaintext) {
  auto device = host_.Device();
  if (!device || own_modification_sender.IsEmpty()) return Fail(core::kErrNotLoggedIn);
  if (!device->MsgSecrets) return Fail(Errorf("failed to get original message secret key: %w", kErrOrigSecretNotFound));
  auto stored = device->MsgSecrets->GetMessageSecret(ctx, chat, orig_sender, orig_msg_id);
  if (!stored) return Fail(Errorf("failed to get original message secret key: %w", stored.error()));
  if (stored->first.empty()) return Fail(kErrOrigSecretNotFound);
  // The key uses the sender returned by the store, not the orig_sender argument, as the two may be
  // different JIDs. decryptMsgSecret falls back to the stored sender for the same situation.
  auto key = generateMsgSecretKey(use, orig_msg_id, stored->second, own_modification_sender, stored->first);
  if (!key) return Fail(Errorf("failed to encrypt secret message: %w", key.error()));
  // A fresh random IV is needed per call: the derived key is the same for repeated votes or edits
  // by one sender on one message, and AES-GCM breaks down when an IV repeats under a key.
  auto iv = crypto::RandomBytes(kSecretIVSize);
  if (!iv) return Fail(Errorf("failed to encrypt secret message: %w", iv.error()));
  auto sealed = crypto::AesGcmSeal(key->key, *iv, plaintext, key->additional_data.value_or(Bytes{}));
  if (!sealed) return Fail(Errorf("failed to encrypt secret message: %w", sealed.error()));
  return EncryptedSecretValue{std::move(*sealed), std::move(*iv)};
}

// Opens a payload that refers to the message in orig_key. The modifier is taken from
// event.Info.Sender, so a payload sealed for another sender gives a different key and fails to
// open.
Result<Bytes> MessageSecrets::decryptMsgSecret(const Context& ctx, const events::Message& event, std::string_view use,
                                               ByteView payload, ByteView iv, const WACommon::MessageKey& orig_key) {
  if (auto st = CheckSecretCiphertext(payload, iv); !st) {
    return Fail(Errorf("failed to decrypt secret message: %w", st.error()));
  }
  auto orig_sender = getOrigSenderFromKey(event, orig_key);
  if (!orig_sender) return Fail(orig_sender.error());
  auto device = host_.Device();
  if (!device || !device->MsgSecrets) return Fail(kErrOrigSecretNotFound);
  auto stored = device->MsgSecrets->GetMessageSecret(ctx, event.Info.Chat, *orig_sender, orig_key.id());
  if (!stored) return Fail(Errorf("failed to get original message secret key: %w", stored.error()));
  if (stored->first.empty()) return Fail(kErrOrigSecretNotFound);
  const auto& [secret, stored_sender] = *stored;

  // Derives the key for one candidate original sender and tries to open the payload; the secret,
  // IV and modifier stay the same between attempts.
  auto attempt = [&](const types::JID& referenced) -> Result<Bytes> {
    auto key = generateMsgSecretKey(use, orig_key.id(), referenced, event.Info.Sender, secret);
    if (!key) return Fail(key.error());
    return crypto::AesGcmOpen(key->key, iv, payload, key->additional_data.value_or(Bytes{}));
  };
  auto first = attempt(*orig_sender);
  if (first) {
    host_.Log()->Debugf("Decrypted message secret without hack");
    return first;
  }
  // A wrong sender JID yields a wrong key, which AES-GCM reports as an authentication failure, so
  // no other error is worth a retry. The test matches the error's text and therefore depends on
  // the wording used by the crypto layer.
  const bool auth_failed = first.error().Message().find("message authentication failed") != std::string::npos;
  // Key derivation strips agent and device, so senders equal in that form would give the same key
  // and the same failure.
  if (auth_failed && stored_sender.ToNonAD() != orig_sender->ToNonAD()) {
    auto second = attempt(stored_sender);
    if (second) {
      host_.Log()->Debugf("Decrypted message secret with orig sender hack");
      return second;
    }
  }
  // Reports the first attempt's error even when the retry failed too, with the three JIDs needed
  // to see which identity was expected.
  return Fail(Errorf("failed to decrypt secret message: %w (sender: %s, orig sender: %s and %s)", first.error(),
                     event.Info.Sender.String(), orig_sender->String(), stored_sender.String()));
}

// Hashes the chosen option names and leaves the encryption to EncryptPollVote. The names aren't
// checked against the poll, so they must be spelled exactly as in it for the hashes to match.
Result<WAWebProtobufsE2E::Message> MessageSecrets::BuildPollVote(const Context& ctx, const types::MessageInfo& poll,
                                                                 const std::vector<std::string>& option_names) {
  WAWebProtobufsE2E::PollVoteMessage vote;
  for (const auto& hash : HashPollOptions(option_names)) vote.add_selectedoptions(hash.data(), hash.size());
  auto update = EncryptPollVote(ctx, poll, vote);
  if (!update) return Fail(update.error());
  WAWebProtobufsE2E::Message out;
  *out.mutable_pollupdatemessage() = std::move(*update);
  return out;
}

Result<WAWebProtobufsE2E::PollUpdateMessage> MessageSecrets::EncryptPollVote(
    const Context& ctx, const types::MessageInfo& poll, const WAWebProtobufsE2E::PollVoteMessage& vote) {
  std::string plaintext;
  if (!vote.SerializeToString(&plaintext)) {
    return Fail(Errorf("failed to marshal poll vote protobuf: %w", Error::New("serialization failed")));
  }
  auto device = host_.Device();
  if (!device) return Fail(Errorf("failed to encrypt poll vote: %w", core::kErrNotLoggedIn));
  auto own_id = device->GetID();
  if (!own_id) return Fail(Errorf("failed to encrypt poll vote: %w", core::kErrNotLoggedIn));
  // The voter's identity follows the address form of the poll's sender: a phone-number sender gets
  // the own phone-number JID, any other the own LID. An empty LID is turned into kErrNotLoggedIn
  // by encryptMsgSecret.
  const types::JID modifier = poll.Sender.Server == types::kDefaultUserServer ? *own_id : device->GetLID();
  auto enc = encryptMsgSecret(ctx, kUsePollVote, modifier, poll.Chat, poll.Sender, poll.ID, ToBytes(plaintext));
  if (!enc) return Fail(Errorf("failed to encrypt poll vote: %w", enc.error()));
  WAWebProtobufsE2E::PollUpdateMessage out;
  *out.mutable_pollcreationmessagekey() = getKeyFromInfo(poll);
  out.mutable_vote()->set_encpayload(enc->payload.data(), enc->payload.size());
  out.mutable_vote()->set_enciv(enc->iv.data(), enc->iv.size());
  const auto now = host_.Clock()->WallNow();
  out.set_sendertimestampms(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  return out;
}

// The result holds option hashes, not names; to read the vote, a caller compares them with
// HashPollOptions of the poll's options.
Result<WAWebProtobufsE2E::PollVoteMessage> MessageSecrets::DecryptPollVote(const Context& ctx,
                                                                           const events::Message& vote) {
  if (!vote.Message_ || !vote.Message_->has_pollupdatemessage()) return Fail(kErrNotPollUpdate);
  const auto& update = vote.Message_->pollupdatemessage();
  auto plain = decryptMsgSecret(ctx, vote, kUsePollVote, ToBytesOf(update.vote().encpayload()),
                                ToBytesOf(update.vote().enciv()), update.pollcreationmessagekey());
  if (!plain) return Fail(Errorf("failed to decrypt poll vote: %w", plain.error()));
  WAWebProtobufsE2E::PollVoteMessage out;
  if (!out.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return Fail(Errorf("failed to decode poll vote protobuf: %w", Error::New("invalid protobuf")));
  }
  return out;
}

Result<WAWebProtobufsE2E::Message> MessageSecrets::DecryptSecretEncryptedMessage(const Context& ctx,
                                                                                 const events::Message& event) {
  using Enc = WAWebProtobufsE2E::SecretEncryptedMessage;
  if (!event.Message_ || !event.Message_->has_secretencryptedmessage()) return Fail(kErrNotSecretEncrypted);
  const auto& sem = event.Message_->secretencryptedmessage();
  std::string_view use;
  // The type is part of the key, so a payload relabelled as another type won't decrypt. Types not
  // listed are refused before any secret is looked up.
  switch (sem.secretenctype()) {
    case Enc::EVENT_EDIT:
      use = kUseEventEdit;
      break;
    case Enc::MESSAGE_EDIT:
      use = kUseMessageEdit;
      break;
    case Enc::POLL_EDIT:
      use = kUsePollEdit;
      break;
    case Enc::POLL_ADD_OPTION:
      use = kUsePollAddOption;
      break;
    default:
      return Fail(Errorf("unsupported secret enc type: %s", Enc::SecretEncType_Name(sem.secretenctype())));
  }
  auto plain =
      decryptMsgSecret(ctx, event, use, ToBytesOf(sem.encpayload()), ToBytesOf(sem.enciv()), sem.targetmessagekey());
  if (!plain) return Fail(plain.error());
  WAWebProtobufsE2E::Message out;
  if (!out.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return Fail(Errorf("failed to decode message protobuf: %w", Error::New("invalid protobuf")));
  }
  // The decrypted message's own context info wins; the outer one is copied in only when the inner
  // message has none, so that it isn't lost with the wrapper.
  if (!out.has_messagecontextinfo() && event.Message_->has_messagecontextinfo()) {
    *out.mutable_messagecontextinfo() = event.Message_->messagecontextinfo();
  }
  return out;
}

// Takes the secret from the caller instead of the store, so there is one attempt and no fallback
// sender. The target message's sender takes the place of the original sender, and the bot, as
// info.Sender, that of the modifier.
Result<Bytes> MessageSecrets::decryptBotMessage(const Context&, ByteView stored_secret,
                                                const WAWebProtobufsE2E::MessageSecretMessage& msg,
                                                const types::MessageInfo& info, const std::string& target_id,
                                                const types::JID& target_sender) {
  const Bytes payload = ToBytesOf(msg.encpayload());
  const Bytes iv = ToBytesOf(msg.enciv());
  if (auto st = CheckSecretCiphertext(payload, iv); !st) {
    return Fail(Errorf("failed to decrypt secret message: %w", st.error()));
  }
  auto secret = BotSecret(stored_secret);
  if (!secret) return Fail(Errorf("failed to decrypt secret message: %w", secret.error()));
  auto key = generateMsgSecretKey(kUseBotMessage, target_id, target_sender, info.Sender, *secret);
  if (!key) return Fail(Errorf("failed to decrypt secret message: %w", key.error()));
  auto plain = crypto::AesGcmOpen(key->key, iv, payload, key->additional_data.value_or(Bytes{}));
  if (!plain) return Fail(Errorf("failed to decrypt secret message: %w", plain.error()));
  return plain;
}

// Encrypts under a root secret shared with the bot instead of the secret of an earlier message.
// The store must hold an active root secret ID for the bot and, under the bot, the own LID and
// that ID, the secret itself.
Result<Bytes> MessageSecrets::encryptWASAMessage(const Context& ctx, const std::string& msg_id,
                                                 const WAWebProtobufsE2E::Message& message, const types::JID& bot) {
  // A welcome request is returned serialized but unencrypted, before any store is needed, so it
  // works without a root secret.
  if (message.has_protocolmessage() &&
      message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE) {
    return ToBytes(Serialize(message));
  }
  auto device = host_.Device();
  if (!device || !device->ChatSettings) return Fail(Error::New("chat settings store is required for WASA messages"));
  auto root_id = device->ChatSettings->GetWASARootSecretID(ctx, bot);
  if (!root_id) return Fail(Errorf("failed to get WASA root secret ID: %w", root_id.error()));
  if (root_id->empty()) return Fail(Errorf("no active WASA root secret for %s", bot.String()));
  const types::JID own_lid = device->GetLID().ToNonAD();
  if (own_lid.IsEmpty()) return Fail(Error::New("own LID not available for WASA message"));
  if (!device->MsgSecrets) return Fail(Errorf("invalid WASA root secret for %s", bot.String()));
  auto root = device->MsgSecrets->GetMessageSecret(ctx, bot, own_lid, *root_id);
  if (!root) return Fail(Errorf("failed to get WASA root secret: %w", root.error()));
  // The exact length check also covers an empty result, which is what the other lookups in this
  // file test for.
  if (root->first.size() != 32) return Fail(Errorf("invalid WASA root secret for %s", bot.String()));

  WAWebProtobufsE2E::Message copy = message;
  // Unwraps a captioned document into a plain document message. The inner document is copied out
  // first, because clearing the wrapper destroys it.
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().message().has_documentmessage()) {
    auto doc = copy.documentwithcaptionmessage().message().documentmessage();
    copy.clear_documentwithcaptionmessage();
    *copy.mutable_documentmessage() = std::move(doc);
  }
  // Stand-in: the bot metadata record has no schema here yet, so a missing one
  // is created empty, without its empty capability record.
  if (!copy.messagecontextinfo().has_botmetadata()) copy.mutable_messagecontextinfo()->set_botmetadata("");
  const std::string plaintext = Serialize(copy);

  auto bot_secret = BotSecret(root->first);
  if (!bot_secret) return Fail(Errorf("failed to encrypt secret message: %w", bot_secret.error()));
  const std::string lid_text = own_lid.String();
  // Built by hand because the roles differ from generateMsgSecretKey: the info is message ID, own
  // LID, bot JID, yet the additional data below names the own LID, the first JID, where that
  // function uses the second.
  const std::string info = msg_id + lid_text + bot.String();
  auto key = crypto::HkdfSha256(*bot_secret, {}, ToBytes(info), 32);
  if (!key) return Fail(Errorf("failed to encrypt secret message: %w", key.error()));
  auto iv = crypto::RandomBytes(kSecretIVSize);
  if (!iv) return Fail(Errorf("failed to encrypt secret message: %w", iv.error()));
  Bytes ad(msg_id.begin(), msg_id.end());
  ad.push_back(0);
  ad.insert(ad.end(), lid_text.begin(), lid_text.end());
  auto sealed = crypto::AesGcmSeal(*key, *iv, ToBytes(plaintext), ad);
  if (!sealed) return Fail(Errorf("failed to encrypt secret message: %w", sealed.error()));

  WAWebProtobufsE2E::Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  // The target key carries the root secret's ID, which tells which secret was used. The message's
  // own ID enters only the key and the additional data, so msg_id must be the ID the message is
  // really sent with.
  sem->mutable_targetmessagekey()->set_remotejid(bot.String());
  sem->mutable_targetmessagekey()->set_fromme(true);
  sem->mutable_targetmessagekey()->set_id(*root_id);
  sem->set_encpayload(sealed->data(), sealed->size());
  sem->set_enciv(iv->data(), iv->size());
  return ToBytes(Serialize(out));
}

}  // namespace kestrel::e2e
