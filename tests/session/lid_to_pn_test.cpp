#include "session/lid_to_pn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/container.h"
#include "store/sqlite_database.h"
#include "temp_dir.h"

namespace kestrel::session {
namespace {

types::JID J(std::string_view text) { return *types::ParseJID(text); }

// Counts look-ups and answers from a fixed table, or fails.
class FakeLIDs final : public store::LIDStore {
 public:
  Result<types::JID> GetLIDForPN(const Context&, const types::JID&) override { return types::JID(); }
  Result<types::JID> GetPNForLID(const Context&, const types::JID& lid) override {
    ++lookups;
    if (fail) return Fail(Error::New("database is locked"));
    if (lid.User == "111") return types::NewADJID("4917600000001", 0, lid.Device);
    return types::JID();
  }
  Result<std::map<types::JID, types::JID>> GetManyLIDsForPNs(const Context&, const std::vector<types::JID>&) override {
    return std::map<types::JID, types::JID>();
  }
  Status PutLIDMapping(const Context&, const types::JID&, const types::JID&) override { return Ok(); }
  Status PutManyLIDMappings(const Context&, const std::vector<store::LIDMapping>&) override { return Ok(); }

  int lookups = 0;
  bool fail = false;
};

TEST(LidToPnTest, KnownLIDBecomesItsPhoneNumber) {
  FakeLIDs lids;
  auto log = std::make_shared<MemoryLogger>();
  EXPECT_EQ(lidToPn(&lids, *log, J("111@lid"), "handling message chat"), J("4917600000001@s.whatsapp.net"));
  EXPECT_EQ(lidToPn(&lids, *log, J("111:3@lid"), "handling message chat"), J("4917600000001:3@s.whatsapp.net"));
  EXPECT_TRUE(log->Lines().empty());
}

TEST(LidToPnTest, UnknownLIDStaysWithoutLogLine) {
  FakeLIDs lids;
  auto log = std::make_shared<MemoryLogger>();
  EXPECT_EQ(lidToPn(&lids, *log, J("222@lid"), "handling presence"), J("222@lid"));
  EXPECT_EQ(lids.lookups, 1);
  EXPECT_TRUE(log->Lines().empty());
}

TEST(LidToPnTest, OtherServersAreNotLookedUp) {
  FakeLIDs lids;
  auto log = std::make_shared<MemoryLogger>();
  for (const char* text : {"4917600000001@s.whatsapp.net", "120363025246125486@g.us", "status@broadcast"}) {
    EXPECT_EQ(lidToPn(&lids, *log, J(text), "handling presence"), J(text));
  }
  EXPECT_EQ(lids.lookups, 0);
}

TEST(LidToPnTest, LookupErrorIsLoggedAndAddressKept) {
  FakeLIDs lids;
  lids.fail = true;
  auto log = std::make_shared<MemoryLogger>();
  EXPECT_EQ(lidToPn(&lids, *log, J("111@lid"), "group chat query"), J("111@lid"));
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Lines()[0].level, LogLevel::kWarn);
  EXPECT_EQ(log->Lines()[0].text, "Error while looking up LID \"111@lid\" for group chat query: database is locked");
}

TEST(LidToPnTest, RealLIDMap) {
  testing::TempDir dir;
  auto db = store::SqliteDatabase::Open("file:" + (dir.path() / "lid.db").string() + "?_pragma=foreign_keys(1)");
  ASSERT_TRUE(db);
  auto container = store::Container::NewWithDB(*db, "sqlite", nullptr);
  ASSERT_TRUE(container);
  ASSERT_TRUE((*container)->Upgrade(Context()));
  auto lids = (*container)->LIDMap();
  ASSERT_TRUE(lids->PutLIDMapping(Context(), J("98765@lid"), J("4915550001@s.whatsapp.net")));
  auto log = std::make_shared<MemoryLogger>();
  EXPECT_EQ(lidToPn(lids.get(), *log, J("98765@lid"), "handling message sender"), J("4915550001@s.whatsapp.net"));
  EXPECT_EQ(lidToPn(lids.get(), *log, J("55555@lid"), "handling message sender"), J("55555@lid"));
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
}  // namespace kestrel::session
