// The device properties a new device registers with, shared by every account of the process: the last login's
// device name wins.
#pragma once

#include <string_view>

#include "waCompanionReg/WACompanionReg.pb.h"

namespace kestrel::session {

void set_companion_props(std::string_view device_name);
WACompanionReg::DeviceProps companion_props();

}  // namespace kestrel::session
