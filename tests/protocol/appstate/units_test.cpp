// The processor on hand-made input: lengths checked before any crypto, the
// LTHash tolerance rule, bounded inflation and redaction.
#include <gtest/gtest.h>

#include "base/format.h"
#include "protocol/appstate/errors.h"
#include "protocol/appstate/processor.h"
#include "tests/service/appstate/syncd_codec.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::appstate {
namespace {

const std::string kKeyID = "\x00\x01";

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_data = Bytes(32, 0x42);
    store::AppStateSyncKey key;
    key.Data = key_data;
    ASSERT_TRUE(h.device->AppStateKeys->PutAppStateSyncKey(Context(), AsBytes(kKeyID), key));
    keys = sim::ExpandSyncdKeys(key_data);
  }

  // A SET of index ["pin_v1", "x@s.whatsapp.net"], encoded by the service's encoder.
  WASyncd::SyncdMutation Mutation() {
    WASyncd::SyncActionData data;
    data.set_index(R"(["pin_v1","x@s.whatsapp.net"])");
    data.mutable_value()->mutable_pinaction()->set_pinned(true);
    const std::string plain = data.SerializeAsString();
    Bytes blob = sim::SealSyncdValue(keys, AsBytes(kKeyID), false, AsBytes(plain), Bytes(16, 1));
    Bytes index_mac = sim::SyncdIndexMAC(keys, data.index());
    WASyncd::SyncdMutation m;
    m.mutable_record()->mutable_index()->set_blob(std::string(index_mac.begin(), index_mac.end()));
    m.mutable_record()->mutable_value()->set_blob(std::string(blob.begin(), blob.end()));
    m.mutable_record()->mutable_keyid()->set_id(kKeyID);
    return m;
  }

  // A patch of one mutation whose snapshot MAC is wrong and whose patch MAC is right.
  PatchList BadSnapshotMACPatch(uint64_t version) {
    WASyncd::SyncdPatch p;
    p.mutable_version()->set_version(version);
    p.mutable_keyid()->set_id(kKeyID);
    *p.add_mutations() = Mutation();
    const std::string& blob = p.mutations(0).record().value().blob();
    Bytes value_mac(blob.end() - 32, blob.end());
    Bytes wrong(32, 0);
    p.set_snapshotmac(std::string(wrong.begin(), wrong.end()));
    Bytes mac = sim::SyncdPatchMAC(keys, wrong, {value_mac}, version, "regular");
    p.set_patchmac(std::string(mac.begin(), mac.end()));
    PatchList list;
    list.Name = "regular";
    list.Patches.push_back(p);
    return list;
  }

  sim::ClientHarness h{sim::HarnessOptions{.paired = true, .connect = false}};
  Processor proc{h.device, h.log};
  Bytes key_data;
  sim::SyncdKeys keys;
};

TEST_F(ProcessorTest, MalformedRecordsAreErrorsBeforeAnyCrypto) {
  struct Case {
    const char* name;
    std::function<void(WASyncd::SyncdMutation&)> damage;
    const Error& want;
  };
  const Case cases[] = {
      {"value blob of IV and MAC minus one",
       [](auto& m) { m.mutable_record()->mutable_value()->set_blob(std::string(47, 'v')); }, kErrBadValueBlob},
      {"empty value blob", [](auto& m) { m.mutable_record()->clear_value(); }, kErrBadValueBlob},
      {"index MAC of 31 bytes", [](auto& m) { m.mutable_record()->mutable_index()->set_blob(std::string(31, 'i')); },
       kErrBadIndexMAC},
      {"no index MAC", [](auto& m) { m.mutable_record()->clear_index(); }, kErrBadIndexMAC},
  };
  for (const auto& c : cases) {
    for (bool validate : {true, false}) {
      PatchList list = BadSnapshotMACPatch(1);
      c.damage(*list.Patches[0].mutable_mutations(0));
      auto r = proc.DecodePatches(Context(), list, HashState{}, validate);
      ASSERT_TRUE(r.Err) << c.name;
      EXPECT_TRUE(Is(*r.Err, c.want)) << c.name << ": " << r.Err->Message();
      EXPECT_TRUE(r.Mutations.empty()) << c.name;
    }
  }
}

TEST_F(ProcessorTest, KeysOfTheWrongSizeAreRefused) {
  store::AppStateSyncKey short_key;
  short_key.Data = Bytes(16, 1);
  ASSERT_TRUE(h.device->AppStateKeys->PutAppStateSyncKey(Context(), AsBytes(std::string("\x09")), short_key));
  auto keys = proc.GetAppStateKey(Context(), AsBytes(std::string("\x09")));
  ASSERT_FALSE(keys);
  EXPECT_TRUE(Is(keys.error(), kErrBadKeySize));
  EXPECT_TRUE(Is(proc.GetAppStateKey(Context(), AsBytes(std::string("\x0a"))).error(), kErrKeyNotFound));
}

TEST_F(ProcessorTest, MismatchingLTHashIsToleratedOnlyAfterARealPreviousState) {
  // Version 1 after version 0: tolerated since the patch MAC is valid.
  auto first = proc.DecodePatches(Context(), BadSnapshotMACPatch(1), HashState{}, true);
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_EQ(first.State.Version, 1u);
  ASSERT_EQ(first.Mutations.size(), 1u);
  EXPECT_TRUE(first.Mutations[0].Action->pinaction().pinned());
  EXPECT_NE(h.LogText().find("Ignoring mismatching LTHash in regular v1"), std::string::npos);

  // Version 5 after a version 4 whose hash is all zeros: refused, nothing stored.
  HashState zero;
  zero.Version = 4;
  auto fifth = proc.DecodePatches(Context(), BadSnapshotMACPatch(5), zero, true);
  ASSERT_TRUE(fifth.Err);
  EXPECT_TRUE(Is(*fifth.Err, kErrMismatchingLTHash));
  EXPECT_EQ(fifth.State.Version, 4u);
  auto stored = h.device->AppState->GetAppStateVersion(Context(), "regular");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, 1u);
}

TEST_F(ProcessorTest, ContentAlteredByOneBit) {
  PatchList list = BadSnapshotMACPatch(1);
  auto* blob = list.Patches[0].mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
  (*blob)[20] ^= 0x01;  // inside the ciphertext
  // With validation the patch MAC still matches, the content MAC does not.
  PatchList unchanged_mac = list;
  auto r = proc.DecodePatches(Context(), unchanged_mac, HashState{}, true);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(*r.Err, kErrMismatchingContentMAC)) << r.Err->Message();
  // Without it the block decrypts to garbage or fails, but never crashes.
  auto loose = proc.DecodePatches(Context(), list, HashState{}, false);
  if (!loose.Err) {
    EXPECT_EQ(loose.Mutations.size(), 1u);
  }
}

TEST_F(ProcessorTest, RecoveryBlobsInflateWithinTheCap) {
  const Bytes bomb = sim::Gzip(Bytes(kMaxAppStateBlobSize + 1, 0));
  auto big = ParseRecovery(bomb, true);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), kErrBlobTooLarge));
  Bytes cut = sim::Gzip(Bytes(1000, 'a'));
  cut.resize(cut.size() / 2);
  auto truncated = ParseRecovery(cut, true);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message().rfind("failed to decompress: ", 0), 0u) << truncated.error().Message();
}

TEST_F(ProcessorTest, SecretsPrintRedacted) {
  auto keys = proc.GetAppStateKey(Context(), AsBytes(kKeyID));
  ASSERT_TRUE(keys);
  EXPECT_EQ(Sprintf("%v|%+v|%#v", *keys, *keys, *keys), "[redacted]|[redacted]|[redacted]");
  appstate::Mutation m;
  auto value = std::make_shared<WASyncd::SyncActionValue>();
  value->mutable_nctsaltsyncaction()->set_salt("very-secret-salt");
  value->mutable_wasarootsecretaction()->add_secrets()->set_rootsecret("root-secret");
  m.Action = value;
  m.Index = {"nct_salt_sync"};
  const std::string text = Sprintf("%v %+v %#v", m, m, m);
  EXPECT_EQ(text.find("very-secret-salt"), std::string::npos) << text;
  EXPECT_EQ(text.find("root-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("nct_salt_sync"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrel::appstate
