// Group and status sends: one sender-key message for everyone, and the key's
// distribution to every member device in a per-device payload.
#include "base/format.h"
#include "protocol/e2e/device_cache.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/padding.h"
#include "protocol/e2e/signal_store.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/sender.h"

namespace kestrel::send {

using WAWebProtobufsE2E::Message;

Result<Sender::Sent> Sender::sendGroup(const Context& ctx, const types::JID& to,
                                       const std::vector<types::JID>& participants, const types::JID& own,
                                       const std::string& id, const Message& message, MessageDebugTimings& timings,
                                       const nodeExtraParams& extra) {
  const auto clock = access_.Clock();
  auto start = clock->Now();
  auto marshalled = marshalMessage(to, message);
  timings.Marshal = clock->Now() - start;
  if (!marshalled) return Fail(marshalled.error());

  start = clock->Now();
  const std::string group = to.String();
  const auto own_address = client_.Store->GetLID().SignalAddress();
  auto store = e2e::SignalStore::New(*client_.Store, ctx);
  if (!store) return Fail(store.error());
  auto distribution = e2e::CreateSenderKeyDistribution(*store, group, own_address);
  if (!distribution) {
    return Fail(
        Errorf("failed to create sender key distribution message to send %s to %s: %w", id, to, distribution.error()));
  }
  Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(group);
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(distribution->begin(), distribution->end()));
  std::string skdm_raw;
  if (!skdm.SerializeToString(&skdm_raw)) {
    return Fail(Errorf("failed to marshal sender key distribution message to send %s to %s: %w", id, to,
                       Error::New("encoding")));
  }
  auto padded = e2e::padMessage(marshalled->plaintext);
  if (!padded) return Fail(padded.error());
  auto ciphertext = e2e::EncryptGroupMessage(*store, group, own_address, *padded);
  timings.GroupEncrypt = clock->Now() - start;
  if (!ciphertext)
    return Fail(Errorf("failed to encrypt group message to send %s to %s: %w", id, to, ciphertext.error()));

  auto prepared =
      prepareMessageNode(ctx, id, message, participants, to, AsBytes(skdm_raw), std::nullopt, timings, extra);
  if (!prepared) return Fail(prepared.error());
  Sent sent;
  sent.phash = e2e::participantListHashV2(prepared->devices);
  binary::Node node = std::move(prepared->node);
  node.Attrs["phash"] = sent.phash;
  binary::AttrMap sk_attrs;
  sk_attrs["v"] = std::string("2");
  sk_attrs["type"] = std::string("skmsg");
  if (auto media = getMediaTypeFromMessage(message); !media.empty()) sk_attrs["mediatype"] = media;
  auto& content = std::get<binary::Nodes>(node.Content);
  content.push_back(binary::Node{"enc", std::move(sk_attrs), std::move(*ciphertext)});
  auto reporting = reportingNode(marshalled->plaintext, message, id, to, own);
  if (reporting && *reporting) content.push_back(std::move(**reporting));

  start = clock->Now();
  if (auto st = sendStanza(ctx, node, sent.data); !st) return Fail(st.error());
  timings.Send = clock->Now() - start;
  return sent;
}

Result<std::vector<types::JID>> Sender::getBroadcastListParticipants(const Context& ctx, const types::JID& to) {
  if (to != types::kStatusBroadcastJID) return Fail(kErrBroadcastListUnsupported);
  return getStatusBroadcastRecipients(ctx);
}

Result<std::vector<types::JID>> Sender::getStatusBroadcastRecipients(const Context& ctx) {
  core::InfoQuery q;
  q.Namespace = "status";
  q.Type = std::string(core::kIQGet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"privacy", {}, {}}};
  auto answer = access_.SendIQ(ctx, std::move(q));
  if (!answer) return Fail(Errorf("failed to get status privacy: %w", answer.error()));
  // The default list decides; the others are kept for other audiences.
  const binary::Node* chosen = nullptr;
  binary::Node privacy = answer->GetChildByTag("privacy");
  for (const auto& list : privacy.GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    if (ag.OptionalBool("default") || chosen == nullptr) chosen = &list;
    if (ag.OptionalBool("default")) break;
  }
  std::string type;
  std::vector<types::JID> listed;
  if (chosen != nullptr) {
    type = chosen->AttrGetter().OptionalString("type");
    for (const auto& user : chosen->GetChildrenByTag("user")) {
      auto jid = user.AttrGetter().OptionalJIDOrEmpty("jid");
      if (!jid.IsZero()) listed.push_back(jid);
    }
  }
  std::vector<types::JID> out;
  if (type == "whitelist") {
    out = std::move(listed);
  } else {
    auto contacts = client_.Store->Contacts->GetAllContacts(ctx);
    if (!contacts) return Fail(Errorf("failed to get contact list from db: %w", contacts.error()));
    for (const auto& [jid, _] : *contacts) {
      if (type == "blacklist" && std::find(listed.begin(), listed.end(), jid) != listed.end()) continue;
      out.push_back(jid);
    }
  }
  const types::JID own = client_.Store->GetID().value_or(types::JID{}).ToNonAD();
  if (std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
  return out;
}

}  // namespace kestrel::send
