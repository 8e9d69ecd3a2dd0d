// Keys derived from a message's 32-byte secret, and the AES-256-GCM ciphers
// of the messages that refer to it: poll votes, secret-encrypted edits, bot
// replies and the messages sent to the AI bot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "protocol/core/types/events/message.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/e2e/users_host.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::e2e {

// The texts that enter the key of each use.
inline constexpr std::string_view kUsePollVote = "Poll Vote";
inline constexpr std::string_view kUseEventResponse = "Event Response";
inline constexpr std::string_view kUseEventEdit = "Event Edit";
inline constexpr std::string_view kUseMessageEdit = "Message Edit";
inline constexpr std::string_view kUsePollEdit = "Poll Edit";
inline constexpr std::string_view kUsePollAddOption = "Poll Add Option";
inline constexpr std::string_view kUseReportToken = "Report Token";
inline constexpr std::string_view kUseBotMessage = "";

inline constexpr size_t kSecretIVSize = 12;
inline constexpr size_t kSecretTagSize = 16;

extern const Error kErrOrigSecretNotFound;  // "original message secret key not found"
extern const Error kErrUnexpectedServer;    // "unexpected server"
extern const Error kErrNotPollUpdate;       // "given message isn't a poll update message"
extern const Error kErrNotSecretEncrypted;  // "given message isn't a secret encrypted message"

struct MsgSecretKey {
  crypto::Key32 key{};
  // Only the uses that authenticate who modified the message have it.
  std::optional<Bytes> additional_data;
};

// HKDF-SHA256 of the secret over (message ID, referenced sender, modification
// sender, use); JIDs enter without agent and device.
Result<MsgSecretKey> generateMsgSecretKey(std::string_view use, std::string_view orig_msg_id,
                                          const types::JID& orig_sender, const types::JID& modification_sender,
                                          ByteView secret);

// One SHA-256 per option name, in order.
std::vector<crypto::Key32> HashPollOptions(const std::vector<std::string>& option_names);

// The key of the referenced message as a referring message carries it.
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& info);

// Who sent the referenced message, from the referring message and its key.
Result<types::JID> getOrigSenderFromKey(const events::Message& referring, const WACommon::MessageKey& key);

struct EncryptedSecretValue {
  Bytes payload;  // ciphertext with its 16-byte tag
  Bytes iv;
};

class MessageSecrets {
 public:
  explicit MessageSecrets(UsersHost& host) : host_(host) {}

  Result<WAWebProtobufsE2E::Message> BuildPollVote(const Context& ctx, const types::MessageInfo& poll,
                                                   const std::vector<std::string>& option_names);
  Result<WAWebProtobufsE2E::PollUpdateMessage> EncryptPollVote(const Context& ctx, const types::MessageInfo& poll,
                                                               const WAWebProtobufsE2E::PollVoteMessage& vote);
  Result<WAWebProtobufsE2E::PollVoteMessage> DecryptPollVote(const Context& ctx, const events::Message& vote);
  Result<WAWebProtobufsE2E::Message> DecryptSecretEncryptedMessage(const Context& ctx, const events::Message& event);

  Result<EncryptedSecretValue> encryptMsgSecret(const Context& ctx, std::string_view use,
                                                const types::JID& own_modification_sender, const types::JID& chat,
                                                const types::JID& orig_sender, const std::string& orig_msg_id,
                                                ByteView plaintext);
  Result<Bytes> decryptMsgSecret(const Context& ctx, const events::Message& event, std::string_view use,
                                 ByteView payload, ByteView iv, const WACommon::MessageKey& orig_key);

  // A bot's reply ("msmsg") to the message whose secret is given.
  Result<Bytes> decryptBotMessage(const Context& ctx, ByteView stored_secret,
                                  const WAWebProtobufsE2E::MessageSecretMessage& msg, const types::MessageInfo& info,
                                  const std::string& target_id, const types::JID& target_sender);
  // The serialized message for the AI bot, wrapped as a secret-encrypted message.
  Result<Bytes> encryptWASAMessage(const Context& ctx, const std::string& msg_id,
                                   const WAWebProtobufsE2E::Message& message, const types::JID& bot);

 private:
  UsersHost& host_;
};

// Checks the IV and payload sizes before anything is decrypted.
Status CheckSecretCiphertext(ByteView payload, ByteView iv);

}  // namespace kestrel::e2e
