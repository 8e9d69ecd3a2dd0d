// Usync answers and device-list notifications from the server: decode
// arbitrary bytes as a node and run every parser and device-list handler on
// it. Nothing may crash, hang or grow past the device and user bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/errors.h"
#include "protocol/e2e/device_notifications.h"
#include "protocol/social/usync.h"

namespace {

using namespace kestrel;

// An offline host: requests and sends fail with kErrNotConnected, and events are refused. The
// handlers therefore see nothing but the input and the cache, and no answer can be waited for.
class FuzzHost final : public e2e::UsersHost {
 public:
  FuzzHost() : log_(NewNoopLogger()), device_(std::make_shared<store::Device>()) {
    device_->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
    device_->LID = *types::ParseJID("100000000000001:7@lid");
  }
  const LoggerPtr& Log() override { return log_; }
  std::shared_ptr<store::Device> Device() override { return device_; }
  ClockPtr Clock() override { return RealClock(); }
  Context BackgroundContext() override { return Context::Background(); }
  bool IsMessenger() override { return false; }
  Result<binary::Node> SendIQ(const Context&, core::InfoQuery) override { return Fail(core::kErrNotConnected); }
  Status SendNode(const Context&, const binary::Node&) override { return Fail(core::kErrNotConnected); }
  std::string GenerateRequestID() override { return "fuzz"; }
  bool DispatchEvent(const events::Event&) override { return false; }
  // Returns false without running the function, so no background work outlives the input.
  bool Go(std::string, std::function<void(const Context&)>) override { return false; }

 private:
  LoggerPtr log_;
  std::shared_ptr<store::Device> device_;
};

// Aborts in every build, whereas assert would vanish under NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = binary::Unmarshal(ByteView(data, size));
  if (!node) return 0;
  const types::JID user = *types::ParseJID("15550001111@s.whatsapp.net");

  // The parsers run one after another on the same node, and a failure in one does not stop the
  // next. Only a successful answer is held to its bounds.
  if (auto info = social::ParseUserInfoList(*node)) {
    Check(info->users.size() <= social::kMaxUsyncUsers);
    for (const auto& [jid, u] : info->users) Check(u.Devices.size() <= social::kMaxDevicesPerUser);
  }
  if (auto lists = social::ParseUserDevicesList(*node)) {
    Check(lists->size() <= social::kMaxUsyncUsers);
  }
  if (auto devices = social::ParseDeviceList(user, *node)) Check(devices->size() <= social::kMaxDevicesPerUser);
  if (auto fb = social::ParseFBDeviceList(user, *node)) Check(fb->size() <= social::kMaxDevicesPerUser);
  for (const auto& child : node->GetChildren()) (void)social::ParseVerifiedName(child);

  // Host and cache are new for each input, so a device list changed by one notification cannot
  // affect the next run.
  FuzzHost host;
  e2e::DeviceCache cache;
  // Whatever user the notification names has a cached list to change.
  const auto from = node->AttrGetter().OptionalJID("from");
  // The hash is computed over the same one-device list that is stored, so the entry starts out
  // consistent with itself.
  if (from) cache.Put(*from, e2e::DeviceCacheEntry{{*from}, e2e::participantListHashV2({*from})});
  e2e::DeviceNotifications notifications(host, cache);
  notifications.handleDeviceNotification(Context(), *node);
  if (from) {
    // The handler may leave no entry at all, which is accepted; a list that is still cached must
    // respect the limit.
    auto entry = cache.Get(*from);
    if (entry) Check(entry->devices.size() <= e2e::kMaxDevicesPerUser);
  }
  notifications.handleOwnDevicesNotification(Context(), *node, *types::ParseJID("15551230000@s.whatsapp.net"));
  return 0;
}
