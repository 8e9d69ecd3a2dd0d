// What a send takes besides the message, and what it gives back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::send {

using Duration = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds kDefaultSendTimeout{75};
// A fan-out to more devices than this is refused: a real group with every
// member's phone and companions stays far below it.
inline constexpr size_t kMaxFanOutDevices = 10000;

inline constexpr std::string_view kMetaAIPersonaID = "1807055946647697$1";
inline constexpr std::string_view kDefaultBotPersonaID = "867051314767696$760019659443059";
inline constexpr std::string_view kBotMessageSecretInfo = "Bot Message";

extern const Error kErrClientIsNil;               // "client is nil"
extern const Error kErrOnlyOneExtraParameter;     // "only one extra parameter may be provided to SendMessage"
extern const Error kErrRecipientADJID;            // "message recipient must be a user JID with no device part"
extern const Error kErrNotLoggedIn;               // "the store doesn't contain a device JID"
extern const Error kErrInvalidInlineBotID;        // "invalid inline bot ID"
extern const Error kErrRecipientNotOnWhatsApp;    // "recipient is not on WhatsApp"
extern const Error kErrUnknownServer;             // "can't send message to unknown server"
extern const Error kErrMessageTimedOut;           // "timed out waiting for message send response"
extern const Error kErrServerReturnedError;       // "server returned error"
extern const Error kErrNoPermission;              // "no permission to send that message in the group"
extern const Error kErrBroadcastListUnsupported;  // "sending to non-status broadcast lists is not yet supported"
extern const Error kErrNoSession;                 // "can't encrypt message for device: no signal session established"
extern const Error kErrTooManyDevices;            // "too many recipient devices"

struct SendOptions {
  std::string MessageID;
  types::JID InlineBot;
  bool Peer = false;
  // 0: 75 seconds; negative: no limit.
  Duration Timeout{0};
  std::string NewsletterMediaID;
  std::optional<types::MsgMetaInfo> MetaInfo;
  binary::Nodes ExtraNodes;
  bool CheckGroupPermission = false;
};

struct MessageDebugTimings {
  Duration LIDFetch{0};
  Duration Queue{0};
  Duration Marshal{0};
  Duration GetParticipants{0};
  Duration GetDevices{0};
  Duration GroupEncrypt{0};
  Duration PeerEncrypt{0};
  Duration Send{0};
  Duration Resp{0};
  Duration Retry{0};
};

struct SendResponse {
  types::Timestamp Timestamp{};
  std::string ID;
  types::MessageServerID ServerID = 0;
  MessageDebugTimings DebugTimings;
  types::JID Sender;
  types::JID Chat;
};

// An error answer of the server: the response it still gave (timestamp,
// server ID, timings), found with As<SendFailure>.
class SendFailure final : public ErrorBase {
 public:
  SendFailure(SendResponse response, Error err) : Response(std::move(response)), Err(std::move(err)) {}
  SendResponse Response;
  Error Err;
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }
};

}  // namespace kestrel::send
