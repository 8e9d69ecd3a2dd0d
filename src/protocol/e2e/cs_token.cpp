#include "protocol/e2e/cs_token.h"

#include "base/crypto.h"
#include "protocol/e2e/privacy_tokens.h"

namespace kestrel::e2e {

Bytes generateCsToken(UsersHost& host, const Context& ctx, const types::JID& recipient) {
  if (!shouldSendTCTokenInChatAction(recipient)) return {};
  auto device = host.Device();
  if (!device || !device->NCTSalt) return {};
  auto salt = device->NCTSalt->GetNCTSalt(ctx);
  if (!salt) {
    host.Log()->Debugf("Failed to load NCT salt for cstoken: %v", salt.error());
    return {};
  }
  if (salt->empty()) return {};
  types::JID lid = recipient.ToNonAD();
  if (lid.Server == types::kDefaultUserServer) {
    if (!device->LIDs) return {};
    auto mapped = device->LIDs->GetLIDForPN(ctx, lid);
    if (!mapped) {
      host.Log()->Debugf("Failed to resolve LID for cstoken JID %s: %v", lid.String(), mapped.error());
      return {};
    }
    if (mapped->IsEmpty()) return {};
    lid = mapped->ToNonAD();
  }
  auto mac = crypto::HmacSha256(*salt, ToBytes(lid.String()));
  if (!mac) return {};
  return Bytes(mac->begin(), mac->end());
}

Status storeNCTSalt(UsersHost& host, const Context& ctx, ByteView salt) {
  if (salt.empty()) return Ok();
  auto device = host.Device();
  if (!device || !device->NCTSalt) return Ok();
  if (auto st = device->NCTSalt->PutNCTSalt(ctx, salt); !st) return st;
  host.Log()->Debugf("Stored new NCT salt");
  return Ok();
}

Status clearNCTSalt(UsersHost& host, const Context& ctx) {
  auto device = host.Device();
  if (!device || !device->NCTSalt) return Ok();
  host.Log()->Debugf("Clearing NCT salt");
  return device->NCTSalt->DeleteNCTSalt(ctx);
}

}  // namespace kestrel::e2e
