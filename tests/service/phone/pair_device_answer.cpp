/*
 * Builds a callable that answers each login by the kind of its payload: a pairing request for a
 * registration, a success node for a login, nothing otherwise. The clock, the LID and a counter of
 * refs live in the callable, so successive answers share them.
 */
#include "tests/service/phone/pair_device_answer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"

namespace kestrel::sim {

NodeRouter::LoginAnswer PairDeviceLoginAnswer(ClockPtr clock, types::JID lid) {
  // Shared and atomic, so copies of the callable draw from one counter and never hand out the same
  // ref twice.
  auto refs_made = std::make_shared<std::atomic<uint64_t>>(0);
  return [clock = std::move(clock), lid = std::move(lid), refs_made](
             int, const PayloadReport& payload) -> std::optional<binary::Node> {
    if (payload.kind == PayloadReport::Kind::kRegistration) {
      binary::Nodes refs;
      for (int i = 0; i < 6; ++i) {
        // fetch_add gives the old value, hence the + 1: the first answer carries simref1 to
        // simref6, the next simref7 to simref12.
        std::string ref = Sprintf("2@simref%d", refs_made->fetch_add(1) + 1);
        refs.push_back(binary::Node{"ref", {}, Bytes(ref.begin(), ref.end())});
      }
      binary::AttrMap attrs;
      attrs["from"] = types::kServerJID;
      attrs["id"] = Sprintf("sim-pair-device-%d", refs_made->load());
      attrs["type"] = std::string("set");
      attrs["xmlns"] = std::string("md");
      return binary::Node{"iq", std::move(attrs), binary::Nodes{binary::Node{"pair-device", {}, std::move(refs)}}};
    }
    if (payload.kind == PayloadReport::Kind::kLogin) {
      binary::AttrMap attrs;
      attrs["t"] =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count());
      // The LID pair-success gave this device, device part included.
      types::JID device_lid = lid;
      device_lid.Device = static_cast<uint16_t>(payload.device);
      attrs["lid"] = device_lid;
      return binary::Node{"success", std::move(attrs), {}};
    }
    return std::nullopt;
  };
}

}  // namespace kestrel::sim
