#include "session/linking.h"

#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "base/format.h"
#include "session/lark_options.h"
#include "session/login_store.h"
#include "session/parse_jid.h"
#include "session/qr_terminal.h"
#include "session/record_senders.h"

namespace kestrel::session {

namespace {

constexpr int kDefaultQRCodeSize = 256;
constexpr std::chrono::seconds kPairingCodeTimeout{30};

}  // namespace

Result<std::string> generate_pairing_code(Handler& handler) {
  auto jid = parseJID(handler.username);
  if (!jid) return Fail(Errorf("„%s“ is not a valid WhatsApp JID", handler.username));
  if (!handler.pairing) return Fail(Error::New("pairing is not available"));
  // The event handler waits for the answer while the node queue waits for it: bounded, and ended by close.
  auto [ctx, cancel] = WithTimeout(handler.context(), kPairingCodeTimeout);
  auto code = handler.pairing->PairPhone(ctx, jid->User, true, "3", "Firefox (Linux)");
  cancel();
  return code;
}

void handle_qrcode(Handler& handler, const std::vector<std::string>& codes) {
  std::string pairing_code;
  if (auto code = generate_pairing_code(handler); code) {
    pairing_code = std::move(*code);
  } else {
    purple_error(handler.account, Sprintf("%#v", code.error()), true);
  }
  // The event always carries a code; an empty list is not worth a crash.
  if (codes.empty()) return;
  const std::string& qr = codes.front();

  std::string terminal;
  if (auto drawn = RenderQRTerminal(qr); drawn) {
    terminal = std::move(*drawn);
  } else {
    handler.log->Errorf("Failed to draw QR code: %v", drawn.error());
  }
  Bytes png;
  const int size = purple_get_int(handler.account, LARK_QRCODE_SIZE_OPTION, kDefaultQRCodeSize);
  if (size > 0) {
    if (auto image = RenderQRPng(qr, size); image) {
      png = std::move(*image);
    } else {
      purple_error(handler.account, Sprintf("%#v", image.error()), true);
    }
  }
  purple_display_qrcode(handler.account, pairing_code, qr, terminal, png);
}

void set_credentials(Handler& handler, const types::JID& device, uint32_t registration_id) {
  purple_set_credentials(handler.account, credentials_text(device, registration_id));
}

void prune_devices(Handler& handler, const types::JID& current) {
  if (!handler.container) {
    purple_error(handler.account, "prune_devices called without a database connection", true);
    return;
  }
  const Context ctx;
  auto devices = handler.container->GetAllDevices(ctx);
  if (!devices) return;
  for (const auto& device : *devices) {
    if (!device->ID) {
      handler.log->Infof("Deleting bogous device without ID from database...");
    } else if (device->ID->ToNonAD() != current.ToNonAD() || *device->ID == current) {
      continue;
    } else {
      handler.log->Infof("Deleting obsolete device %s from database...", device->ID->String());
    }
    if (auto st = device->Delete(ctx); !st) handler.log->Warnf("Failed to delete device: %v", st.error());
  }
}

}  // namespace kestrel::session
