// The whole event catalogue as one value type handed to event handlers.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "protocol/core/types/events/appstate.h"
#include "protocol/core/types/events/call.h"
#include "protocol/core/types/events/connection.h"
#include "protocol/core/types/events/group.h"
#include "protocol/core/types/events/message.h"
#include "protocol/core/types/events/mex.h"
#include "protocol/core/types/events/pairing.h"
#include "protocol/core/types/events/presence.h"

namespace kestrel::events {

using Event = std::variant<
    // connection and account
    Connected, Disconnected, KeepAliveTimeout, KeepAliveRestored, StreamReplaced, StreamError, ManualLoginReconnect,
    LoggedOut, ConnectFailure, TemporaryBan, ClientOutdated, CATRefreshError, QRScannedWithoutMultidevice,
    OfflineSyncPreview, OfflineSyncCompleted,
    // pairing
    QR, PairSuccess, PairError, RotateADVSecret, PairPasskeyRequest, PairPasskeyConfirmation, PairPasskeyError,
    // messages
    Message, FBMessage, UndecryptableMessage, TooLargeMessage, Receipt, HistorySync, MediaRetry, IdentityChange,
    NewsletterLiveUpdate,
    // presence, users and privacy
    Presence, ChatPresence, Picture, UserAbout, PushName, BusinessName, PrivacySettings, Blocklist,
    // groups
    GroupInfo, JoinedGroup,
    // calls
    CallOffer, CallAccept, CallPreAccept, CallTransport, CallOfferNotice, CallRelayLatency, CallTerminate, CallReject,
    UnknownCallEvent, FBCallEvent,
    // app state
    AppState, AppStateSyncComplete, AppStateSyncError, Contact, PushNameSetting, Mute, Pin, Archive, UserStatusMute,
    MarkChatAsRead, ClearChat, DeleteChat, Star, DeleteForMe, LabelEdit, LabelAssociationChat, LabelAssociationMessage,
    UnarchiveChatsSetting,
    // JSON notifications
    NewsletterJoin, NewsletterLeave, NewsletterMuteChange, NewsletterMilestone, NotifyAccountReachoutTimelock>;

// "events.Message" etc.: the name %T prints for the held event.
std::string_view TypeName(const Event& e);

// For the permanent-disconnect events (after which the client does not
// reconnect by itself): a one-line human-readable reason.
std::optional<std::string> PermanentDisconnectDescription(const Event& e);

// %v / %+v / %#v of the held event.
void FormatTo(std::string& out, const Event& e, const FormatSpec& spec);

}  // namespace kestrel::events
