// One-to-one sends: every device of the recipient and of the own account,
// with the privacy or client-side token.
#include "base/format.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/e2e/cs_token.h"
#include "protocol/e2e/device_cache.h"
#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"

namespace kestrel::send {

using WAWebProtobufsE2E::Message;

Result<Sender::Sent> Sender::sendDM(const Context& ctx, const types::JID& to, const types::JID& own,
                                    const std::string& id, const Message& message, MessageDebugTimings& timings,
                                    const nodeExtraParams& extra) {
  if (!users_) return Fail(Errorf("failed to get device list: %w", Error::New("no user module")));
  const auto clock = access_.Clock();
  auto start = clock->Now();
  auto marshalled = marshalMessage(to, message);
  timings.Marshal = clock->Now() - start;
  if (!marshalled) return Fail(marshalled.error());
  Bytes plaintext = std::move(marshalled->plaintext);
  if (to == types::kMetaAIJID) {
    auto wasa = users_->secrets.encryptWASAMessage(ctx, id, message, to);
    if (!wasa) return Fail(wasa.error());
    plaintext = std::move(*wasa);
  }
  std::optional<ByteView> dsm;
  if (marshalled->dsm) dsm = ByteView(*marshalled->dsm);
  auto prepared = prepareMessageNode(ctx, id, message, {to, own.ToNonAD()}, to, plaintext, dsm, timings, extra);
  if (!prepared) return Fail(prepared.error());
  Sent sent;
  sent.phash = e2e::participantListHashV2(prepared->devices);
  binary::Node node = std::move(prepared->node);
  auto& content = std::get<binary::Nodes>(node.Content);
  auto reporting = reportingNode(plaintext, message, id, to, own);
  if (reporting && *reporting) content.push_back(std::move(**reporting));

  auto token = users_->tokens.ensureTCToken(ctx, to);
  if (!token) {
    client_.Log->Warnf("Failed to get privacy token for %s: %v", to, token.error());
  }
  if (token && !token->empty()) {
    content.push_back(binary::Node{"tctoken", {}, std::move(*token)});
  } else if (Bytes cs = e2e::generateCsToken(users_->adapter, ctx, to); !cs.empty()) {
    content.push_back(binary::Node{"cstoken", {}, std::move(cs)});
  }

  start = clock->Now();
  if (auto st = sendStanza(ctx, node, sent.data); !st) return Fail(st.error());
  timings.Send = clock->Now() - start;
  users_->tokens.IssueAfterSendIfDue(ctx, to);
  return sent;
}

}  // namespace kestrel::send
