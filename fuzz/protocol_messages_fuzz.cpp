// Decrypted messages as the receiver handles them after the Signal layer:
// the message secret, sender-key distributions, and the own phone's protocol
// messages (app-state key shares and requests, history-sync notifications,
// LID migration, peer-data answers with placeholder resends and app-state
// recovery), then the Message event. The input is the message record, taken
// once as the own phone's and once as a group member's. Nothing may crash or
// hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_world.h"

namespace kestrel::receive {

// Hands a message straight to handleDecryptedMessage, so the input enters the receiver after
// decryption and needs no valid ciphertext.
class ReceiverTestPeer {
 public:
  static bool Handle(Receiver& r, const Context& ctx, const types::MessageInfo& info,
                     std::shared_ptr<const WAWebProtobufsE2E::Message> msg) {
    return r.handleDecryptedMessage(ctx, info, std::move(msg), 0);
  }
};

}  // namespace kestrel::receive

namespace {

using namespace kestrel;

// The world is built on the first call and kept for the whole process, never deleted. State that
// one input leaves in it is still there for the next, so a failure may depend on the inputs that
// ran before.
fuzzworld::World& Get() {
  static fuzzworld::World* w = [] {
    auto* made = new fuzzworld::World(fuzzworld::NewWorld("protocol"));
    // InstallAll runs on the heap object, after the move out of NewWorld, so it works on the world
    // at its final address.
    fuzzworld::InstallAll(*made);
    // Notifications are downloaded by hand, so none waits on a media host.
    made->client->ManualHistorySyncDownload = true;
    return made;
  }();
  return *w;
}

Bytes Serialized(const WAWebProtobufsE2E::Message& m) {
  const std::string raw = m.SerializeAsString();
  return Bytes(raw.begin(), raw.end());
}

// Each seed is a whole Message record, the same form that LLVMFuzzerTestOneInput parses. Mutation
// then starts inside a given branch, with the type and its matching submessage already set
// together, instead of having to find that nesting by chance.
fuzzseeds::Seeds MakeSeeds() {
  using WAWebProtobufsE2E::ProtocolMessage;
  fuzzseeds::Seeds seeds;
  WAWebProtobufsE2E::Message share;
  share.mutable_protocolmessage()->set_type(ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = share.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid("key-1");
  key->mutable_keydata()->set_keydata(std::string(32, 'k'));
  key->mutable_keydata()->set_timestamp(1700000000);
  seeds.emplace_back("key-share", Serialized(share));

  WAWebProtobufsE2E::Message history;
  history.mutable_protocolmessage()->set_type(ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  history.mutable_protocolmessage()->mutable_historysyncnotification()->set_directpath("/v/t62/history");
  seeds.emplace_back("history-notification", Serialized(history));

  WAWebProtobufsE2E::Message lid;
  lid.mutable_protocolmessage()->set_type(ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  // The payload is passed as a C string, which would end at the first zero byte. It holds none, so
  // all six bytes arrive; a seed with a zero byte needs an explicit length.
  lid.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("\x0a\x04\x08\x01\x10\x02");
  seeds.emplace_back("lid-migration", Serialized(lid));

  WAWebProtobufsE2E::Message peer;
  peer.mutable_protocolmessage()->set_type(ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* response = peer.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  response->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  response->set_stanzaid("req-1");
  response->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
      "\x0a\x08\x0a\x02\x61\x40\x12\x02\x69\x64");
  seeds.emplace_back("placeholder-resend", Serialized(peer));

  WAWebProtobufsE2E::Message skdm;
  // The same group as the member's chat below, so in the second pass the distribution names the
  // chat it arrives in.
  skdm.mutable_senderkeydistributionmessage()->set_groupid("120363000000000001@g.us");
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::string(40, 'd'));
  skdm.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  // Text beside the key makes one record carry both a distribution and ordinary content.
  skdm.set_conversation("hello");
  seeds.emplace_back("sender-key", Serialized(skdm));
  return seeds;
}

}  // namespace

// libFuzzer calls this once before the first input, so the seeds are written a single time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = std::make_shared<WAWebProtobufsE2E::Message>();
  // A record that does not parse ends here, before Get() has to build the world.
  if (!message->ParseFromArray(data, static_cast<int>(size))) return 0;
  auto& w = Get();
  const Context ctx;
  types::MessageInfo own;
  own.Chat = *types::ParseJID("15551230000@s.whatsapp.net");
  own.Sender = *types::ParseJID("15551230000@s.whatsapp.net");
  // Chat equal to sender, IsFromMe and the "peer" category together present the message as the own
  // phone's.
  own.IsFromMe = true;
  own.Category = "peer";
  own.ID = "3EB0PEER0001";
  receive::ReceiverTestPeer::Handle(*w.receiver, ctx, own, message);
  // The same parsed message goes in again. Handle takes it as a pointer to const, so the second
  // pass reads the same content as the first. IsFromMe and Category keep their defaults here.
  types::MessageInfo member;
  member.Chat = *types::ParseJID("120363000000000001@g.us");
  member.Sender = *types::ParseJID("15550002222:3@s.whatsapp.net");
  member.SenderAlt = *types::ParseJID("200000000000002:3@lid");
  member.IsGroup = true;
  member.ID = "3EB0GROUP001";
  receive::ReceiverTestPeer::Handle(*w.receiver, ctx, member, message);
  return 0;
}
