// What a simulated contact computes on its side of message secrets and
// contact-sync tokens, written straight on OpenSSL so that it shares no code
// with the client's derivations.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::sim {

struct SealedSecret {
  Bytes payload;  // ciphertext and tag
  Bytes iv;
};

// The key and the additional data of one use of a message secret. JIDs are
// given as text without agent and device; with_ad marks the uses that bind
// the modifying sender (votes, event responses, bot replies).
struct SecretUse {
  std::string use;
  std::string msg_id;
  std::string orig_sender;
  std::string modifier;
  bool with_ad = false;
};

Result<SealedSecret> SealWithSecret(ByteView secret, const SecretUse& use, ByteView plaintext);
Result<Bytes> OpenWithSecret(ByteView secret, const SecretUse& use, ByteView payload, ByteView iv);

// HKDF-SHA256 (no salt) of a message secret with the info "Bot Message".
Bytes BotSecretOf(ByteView secret);
// The AI bot's side of a WASA message: key and additional data from the root secret.
Result<Bytes> OpenWASA(ByteView root_secret, const std::string& msg_id, const std::string& own_lid,
                       const std::string& bot, ByteView payload, ByteView iv);

// The first 16 bytes of the HMAC of content under the "Report Token" key.
Bytes ExpectedReportingToken(ByteView secret, const std::string& msg_id, const std::string& sender,
                             const std::string& chat, ByteView content);

// The contact-sync token the service expects: HMAC-SHA256 keyed by the salt.
Bytes ExpectedCsToken(ByteView salt, std::string_view lid_text);

}  // namespace kestrel::sim
