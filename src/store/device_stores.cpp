#include "store/device_stores.h"

namespace kestrel::store {

DeviceStores::DeviceStores(Error unbound, Error deleted)
    : unbound_(std::move(unbound)), deleted_(std::move(deleted)), current_(&unbound_) {}

void DeviceStores::Bind(std::shared_ptr<AllSessionSpecificStores> stores) {
  std::lock_guard<std::mutex> g(mu_);
  if (bound_ || current_.load(std::memory_order_relaxed) != &unbound_ || !stores) return;
  bound_ = std::move(stores);
  current_.store(bound_.get(), std::memory_order_release);
}

void DeviceStores::MarkDeleted() {
  std::lock_guard<std::mutex> g(mu_);
  current_.store(&deleted_, std::memory_order_release);
}

}  // namespace kestrel::store
