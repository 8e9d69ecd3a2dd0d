#include "session/companion_props.h"

#include <mutex>
#include <string>

#include "protocol/core/socket/client_payload.h"

namespace kestrel::session {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

WACompanionReg::DeviceProps& Props() {
  static WACompanionReg::DeviceProps props = socket::DefaultDeviceProps();
  return props;
}

}  // namespace

void set_companion_props(std::string_view device_name) {
  std::lock_guard lock(Mu());
  auto& props = Props();
  props.set_os(std::string(device_name));
  // A fresh record, not the default's: the default's support flags and
  // limits must not travel with it.
  auto* history = props.mutable_historysyncconfig();
  history->Clear();
  history->set_fullsyncdayslimit(1);
  history->set_fullsyncsizemblimit(1);
  history->set_storagequotamb(1);
}

WACompanionReg::DeviceProps companion_props() {
  std::lock_guard lock(Mu());
  return Props();
}

}  // namespace kestrel::session
