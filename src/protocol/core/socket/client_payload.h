// The record the client sends at the end of the handshake: the login payload
// of a paired device, or the registration payload of a new one.
#pragma once

#include <array>

#include "base/bytes.h"
#include "base/error.h"
#include "store/device.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace kestrel::socket {

using ClientPayload = WAWebProtobufsWa6::ClientPayload;

// The fields shared by login and registration.
ClientPayload BaseClientPayload();
// The device properties a new device announces (the session bridge adjusts a copy).
WACompanionReg::DeviceProps DefaultDeviceProps();
// MD5 of the client version text "2.3000.1054751086".
Result<std::array<uint8_t, 16>> BuildHash();

Result<ClientPayload> GetLoginPayload(const store::Device& device);
Result<ClientPayload> GetRegistrationPayload(const store::Device& device, const WACompanionReg::DeviceProps& props);
// Registration without a device JID, login with one.
Result<ClientPayload> GetClientPayload(const store::Device& device,
                                       const WACompanionReg::DeviceProps& props = DefaultDeviceProps());

}  // namespace kestrel::socket
