// The texts shown as QR codes while a new device waits to be linked.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "store/key_pair.h"

namespace kestrel::pairing {

// Start of every QR text: the service's linked-devices page.
inline constexpr std::string_view kLinkedDevicesLink = "https://wa.me/settings/linked_devices";

// The link, "#", then ref, noise key, identity key, ADV secret (the keys in
// padded standard base64) and the client type code, joined by ",".
std::string makeQRData(ByteView ref, const store::Key32& noise_pub, const store::Key32& identity_pub,
                       ByteView adv_secret, std::string_view client_type);

// The client type code written into QR texts when none is configured: by the
// browser platform type of the device properties, else by the user agent's
// platform, else "0".
std::string DefaultQRClientType(int platform_type, int user_agent_platform);

}  // namespace kestrel::pairing
