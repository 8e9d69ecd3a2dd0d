#include "protocol/core/pairing/qr_data.h"

#include "base/encoding.h"

namespace kestrel::pairing {

std::string makeQRData(ByteView ref, const store::Key32& noise_pub, const store::Key32& identity_pub,
                       ByteView adv_secret, std::string_view client_type) {
  std::string out(kLinkedDevicesLink);
  out += '#';
  out += AsText(ref);
  out += ',';
  out += Base64Encode(noise_pub);
  out += ',';
  out += Base64Encode(identity_pub);
  out += ',';
  out += Base64Encode(adv_secret);
  out += ',';
  out += client_type;
  return out;
}

std::string DefaultQRClientType(int platform_type, int user_agent_platform) {
  switch (platform_type) {
    case 1:  // CHROME
      return "1";
    case 2:  // FIREFOX
      return "3";
    case 3:  // IE
      return "4";
    case 4:  // OPERA
      return "5";
    case 5:  // SAFARI
      return "6";
    case 6:  // EDGE
      return "2";
    case 16:  // ANDROID_PHONE
      return "e";
    case 21:  // UWP
      return "8";
    default:
      break;
  }
  switch (user_agent_platform) {
    case 14:  // WEB
      return "9";
    case 24:  // MACOS
      return "c";
    default:
      return "0";
  }
}

}  // namespace kestrel::pairing
