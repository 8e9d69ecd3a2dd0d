// One plaintext encrypted once per device: the `to` nodes of a message
// stanza, with sessions read and written in one go and bundles fetched in
// one request for the devices that have no session yet.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/signal_store.h"
#include "store/device.h"

namespace kestrel::send {

// What the encryption needs of the client; tests and benchmarks fill it
// without one.
struct FanOutHost {
  std::shared_ptr<store::Device> device;
  LoggerPtr log;
  bool messenger = false;
  bool auto_trust_identity = true;
  // Bundles of devices without a session (fetchPreKeysNoError); may be unset.
  std::function<std::map<types::JID, e2e::PreKeyBundle>(const Context&, const std::vector<types::JID>&)> fetch_bundles;
  // Moves the Signal state of a phone-number user to its LID; may be unset.
  std::function<void(const Context&, const types::JID& pn, const types::JID& lid)> migrate;
  // Forgets the identity and session of a device that changed its identity; may be unset.
  std::function<Status(const Context&, const types::JID& device)> clear_identity;
};

struct FanOut {
  binary::Nodes to_nodes;
  bool include_identity = false;      // some enc is a prekey message
  std::vector<types::JID> encrypted;  // the devices that got a `to` node
};

// More than kMaxFanOutDevices devices are refused before anything is read.
// Devices equal to the own ID or LID are left out; the own-device plaintext
// (when given) goes to the devices of the own users. A device that cannot be
// encrypted for is logged and skipped.
Result<FanOut> encryptMessageForDevices(const FanOutHost& host, const Context& ctx,
                                        const std::vector<types::JID>& devices, const std::string& id,
                                        const binary::AttrMap& enc_attrs, ByteView plaintext,
                                        std::optional<ByteView> dsm_plaintext);

struct EncryptedNode {
  binary::Node enc;
  bool include_identity = false;
};

// One `enc` node for one device (encryption_jid: the address its session is
// kept under). With a bundle the session is built from it first.
Result<EncryptedNode> encryptMessageForDevice(const FanOutHost& host, const e2e::SignalStore& store, const Context& ctx,
                                              ByteView plaintext, const e2e::PreKeyBundle* bundle,
                                              const binary::AttrMap& enc_attrs,
                                              const std::map<std::string, bool>& prefetched,
                                              const types::JID& encryption_jid);

// The `to` node around it.
Result<binary::Node> encryptMessageForDeviceAndWrap(const FanOutHost& host, const e2e::SignalStore& store,
                                                    const Context& ctx, ByteView plaintext,
                                                    const e2e::PreKeyBundle* bundle, const binary::AttrMap& enc_attrs,
                                                    const std::map<std::string, bool>& prefetched,
                                                    const types::JID& device, const types::JID& encryption_jid,
                                                    bool& include_identity);

}  // namespace kestrel::send
