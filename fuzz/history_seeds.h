// History records the own phone sends, as seed inputs: a recent-messages blob
// with secrets, tokens and phone-number/LID pairs, a push-name blob, account
// settings, and a LID migration payload.
#pragma once

#include <zlib.h>

#include <string>

#include "fuzz/fuzz_seeds.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace kestrel::fuzzseeds {

// HistoryRecords builds protobuf messages and returns them serialized but uncompressed, each with
// a short name. Deflated turns such a string into a zlib stream, and is separate so that a target
// can seed compressed blobs, or seed raw records and compress every input itself. Deflated keeps
// no state and returns empty bytes if zlib fails.
inline Bytes Deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  // compressBound gives the worst-case size, so the buffer always has room; compress2 then
  // overwrites size with the length really written, and the resize below cuts off the unused tail.
  Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6) !=
      Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

inline std::vector<std::pair<std::string, std::string>> HistoryRecords() {
  WAWebProtobufsHistorySync::HistorySync recent;
  recent.set_synctype(2);
  recent.set_chunkorder(1);
  recent.set_progress(50);
  auto* conv = recent.add_conversations();
  conv->set_id("15550002222@s.whatsapp.net");
  conv->set_tctoken("token");
  conv->set_tctokentimestamp(1700000000);
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_remotejid("15550002222@s.whatsapp.net");
  msg->mutable_key()->set_id("3EB0AAAA");
  msg->mutable_message()->set_conversation("hi");
  msg->set_messagetimestamp(1700000000);
  msg->set_messagesecret(std::string(32, 's'));
  auto* group = recent.add_conversations();
  group->set_id("120363000000000001@g.us");
  auto* gmsg = group->add_messages()->mutable_message();
  gmsg->mutable_key()->set_remotejid("120363000000000001@g.us");
  gmsg->mutable_key()->set_id("3EB0BBBB");
  // In a group the remote JID names the group, so the sender needs this separate field; the direct
  // chat's key above does without it.
  gmsg->mutable_key()->set_participant("15550003333@s.whatsapp.net");
  gmsg->mutable_message()->mutable_pollcreationmessage()->set_name("?");
  gmsg->set_messagesecret(std::string(32, 't'));
  // The pair maps the same number as the first conversation, 15550002222, though here it is
  // written with the c.us server instead of s.whatsapp.net.
  auto* pair = recent.add_phonenumbertolidmappings();
  pair->set_pnjid("15550002222@c.us");
  pair->set_lidjid("200000000000002@lid");
  recent.set_nctsalt("salt-of-sixteen!");
  recent.set_companionmetanonce("nonce");
  recent.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);

  WAWebProtobufsHistorySync::HistorySync names;
  names.set_synctype(4);
  auto* name = names.add_pushnames();
  name->set_id("15550002222@s.whatsapp.net");
  name->set_pushname("Alice");

  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload lids;
  auto* lid = lids.add_pntolidmappings();
  // This payload carries bare integers, without a server part; the number is that of the group
  // message's participant above.
  lid->set_pn(15550003333);
  lid->set_assignedlid(200000000000003);
  lids.set_chatdbmigrationtimestamp(1695000000);

  // Callers build seed file names from these names, for example seed-recent or seed-blob-recent,
  // so they must stay distinct and free of slashes.
  return {{"recent", recent.SerializeAsString()}, {"push-names", names.SerializeAsString()},
          {"lid-migration", lids.SerializeAsString()}};
}

}  // namespace kestrel::fuzzseeds
