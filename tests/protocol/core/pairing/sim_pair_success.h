// The simulated phone's pair-success request for a FakeHost's unpaired device.
#pragma once

#include <algorithm>

#include "fake_host.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel::pairing {

inline Result<binary::Node> SimPairSuccess(sim::SimPhone& phone, FakeHost& host, const sim::PairSuccessOptions& o) {
  sim::ScannedCompanion scanned;
  const auto& pub = host.device->IdentityKey.Pub;
  std::copy(pub.begin(), pub.end(), scanned.identity_pub.begin());
  scanned.adv_secret = host.device->GetAdvSecretKey();
  return phone.PairSuccess(scanned, o, "req-1");
}

}  // namespace kestrel::pairing
