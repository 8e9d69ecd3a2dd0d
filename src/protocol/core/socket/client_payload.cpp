#include "protocol/core/socket/client_payload.h"

#include <charconv>

#include "base/crypto.h"
#include "base/format.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::socket {
namespace {

std::string BigEndian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

}  // namespace

ClientPayload BaseClientPayload() {
  ClientPayload p;
  auto* ua = p.mutable_useragent();
  ua->set_platform(ClientPayload::UserAgent::WEB);
  ua->mutable_appversion()->set_primary(kClientVersion.primary);
  ua->mutable_appversion()->set_secondary(kClientVersion.secondary);
  ua->mutable_appversion()->set_tertiary(kClientVersion.tertiary);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("0.1");
  ua->set_manufacturer("");
  ua->set_device("Desktop");
  ua->set_osbuildnumber("0.1");
  ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("US");
  p.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
  p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
  p.set_connectreason(ClientPayload::USER_ACTIVATED);
  return p;
}

WACompanionReg::DeviceProps DefaultDeviceProps() {
  WACompanionReg::DeviceProps props;
  props.set_os("kestrel");
  props.mutable_version()->set_primary(0);
  props.mutable_version()->set_secondary(1);
  props.mutable_version()->set_tertiary(0);
  props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  props.set_requirefullsync(false);
  auto* h = props.mutable_historysyncconfig();
  h->set_storagequotamb(10240);
  h->set_inlineinitialpayloadine2eemsg(true);
  h->set_supportcallloghistory(true);
  h->set_supportbotuseragentchathistory(true);
  h->set_supportcagreactionsandpolls(true);
  h->set_supportbizhostedmsg(true);
  h->set_supportrecentsyncchunkmessagecounttuning(true);
  h->set_supporthostedgroupmsg(true);
  h->set_supportfbidbotchathistory(true);
  h->set_supportmessageassociation(true);
  h->set_supportgrouphistory(true);
  h->set_supportmanushistory(true);
  h->set_supporthatchhistory(true);
  h->set_thumbnailsyncdayslimit(60);
  return props;
}

Result<std::array<uint8_t, 16>> BuildHash() {
  std::string version = Sprintf("%d.%d.%d", kClientVersion.primary, kClientVersion.secondary, kClientVersion.tertiary);
  return crypto::Md5(AsBytes(version));
}

Result<ClientPayload> GetLoginPayload(const store::Device& device) {
  if (!device.ID || device.ID->IsEmpty()) return Fail(Error::New("GetClientPayload called with empty JID"));
  const std::string& user = device.ID->User;
  uint64_t username = 0;
  auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), username);
  if (user.empty() || ec != std::errc() || end != user.data() + user.size()) {
    return Fail(Errorf("device JID user %q is not a phone number", user));
  }
  ClientPayload p = BaseClientPayload();
  p.set_username(username);
  p.set_device(device.ID->Device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  if (!p.has_lc()) p.set_lc(1);
  return p;
}

Result<ClientPayload> GetRegistrationPayload(const store::Device& device, const WACompanionReg::DeviceProps& props) {
  if (!device.SignedPreKey.Signature) return Fail(Error::New("signed prekey has no signature"));
  auto hash = BuildHash();
  if (!hash) return Fail(hash.error());
  std::string encoded_props;
  if (!props.SerializeToString(&encoded_props)) return Fail(Error::New("failed to marshal device props"));
  ClientPayload p = BaseClientPayload();
  p.set_passive(false);
  p.set_pull(false);
  auto* reg = p.mutable_devicepairingdata();
  reg->set_eregid(BigEndian32(device.RegistrationID));
  reg->set_ekeytype(std::string(1, '\x05'));
  reg->set_eident(std::string(AsText(device.IdentityKey.Pub)));
  reg->set_eskeyid(BigEndian32(device.SignedPreKey.KeyID).substr(1));
  reg->set_eskeyval(std::string(AsText(device.SignedPreKey.KeyPair.Pub)));
  reg->set_eskeysig(std::string(AsText(*device.SignedPreKey.Signature)));
  reg->set_buildhash(std::string(AsText(*hash)));
  reg->set_deviceprops(encoded_props);
  return p;
}

Result<ClientPayload> GetClientPayload(const store::Device& device, const WACompanionReg::DeviceProps& props) {
  if (device.ID) return GetLoginPayload(device);
  return GetRegistrationPayload(device, props);
}

}  // namespace kestrel::socket
