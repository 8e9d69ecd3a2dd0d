// Messages sealed with a message secret, as a contact's device sends them:
// poll votes, secret-encrypted reactions and edits, and bot replies, read
// against secrets the store holds for the messages they refer to. The input is
// the message record; its sealed parts reach the length checks and the
// authentication of the cipher. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_world.h"

namespace {

using namespace kestrel;

const char* kAlice = "15550002222@s.whatsapp.net";
const char* kPollID = "3EB0POLL0001";

fuzzworld::World& Get() {
  static fuzzworld::World* w = [] {
    auto* made = new fuzzworld::World(fuzzworld::NewWorld("secrets"));
    auto& device = *made->client->Store;
    const types::JID alice = *types::ParseJID(kAlice);
    const Bytes secret(32, 's');
    // The poll is the contact's; an own message carries the own address.
    if (!device.MsgSecrets->PutMessageSecret(Context(), alice, alice, kPollID, secret)) std::abort();
    if (!device.MsgSecrets->PutMessageSecret(Context(), alice, device.ID->ToNonAD(), kPollID, secret)) std::abort();
    made->users = social::InstallUsers(*made->client);
    return made;
  }();
  return *w;
}

types::MessageInfo PollInfo() {
  types::MessageInfo poll;
  poll.Chat = *types::ParseJID(kAlice);
  poll.Sender = poll.Chat;
  poll.ID = kPollID;
  return poll;
}

fuzzseeds::Seeds MakeSeeds() {
  auto& w = Get();
  fuzzseeds::Seeds seeds;
  WAWebProtobufsE2E::PollVoteMessage vote;
  vote.add_selectedoptions(std::string(32, 'o'));
  if (auto update = w.users->secrets.EncryptPollVote(Context(), PollInfo(), vote)) {
    WAWebProtobufsE2E::Message m;
    *m.mutable_pollupdatemessage() = *update;
    const std::string raw = m.SerializeAsString();
    seeds.emplace_back("poll-vote", Bytes(raw.begin(), raw.end()));
  }
  WAWebProtobufsE2E::Message reaction;
  auto* sealed = reaction.mutable_secretencryptedmessage();
  sealed->mutable_targetmessagekey()->set_remotejid(kAlice);
  sealed->mutable_targetmessagekey()->set_id(kPollID);
  sealed->set_encpayload(std::string(40, 'p'));
  sealed->set_enciv(std::string(12, 'i'));
  sealed->set_secretenctype(WAWebProtobufsE2E::SecretEncryptedMessage::MESSAGE_EDIT);
  const std::string raw = reaction.SerializeAsString();
  seeds.emplace_back("secret-edit", Bytes(raw.begin(), raw.end()));
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzseeds::Write(MakeSeeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = Get();
  auto message = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!message->ParseFromArray(data, static_cast<int>(size))) return 0;
  const Context ctx;
  for (bool from_me : {false, true}) {
    events::Message event;
    event.Info.Chat = *types::ParseJID(kAlice);
    event.Info.Sender = from_me ? w.client->Store->GetID()->ToNonAD() : event.Info.Chat;
    event.Info.IsFromMe = from_me;
    event.Info.ID = "3EB0VOTE0001";
    event.RawMessage = message;
    event.UnwrapRaw();
    (void)w.users->secrets.DecryptPollVote(ctx, event);
    (void)w.users->secrets.DecryptSecretEncryptedMessage(ctx, event);
  }
  WAWebProtobufsE2E::MessageSecretMessage bot;
  if (bot.ParseFromArray(data, static_cast<int>(size))) {
    types::MessageInfo info = PollInfo();
    info.ID = "3EB0BOT00001";
    (void)w.users->secrets.decryptBotMessage(ctx, Bytes(32, 's'), bot, info, kPollID, info.Sender);
  }
  return 0;
}
