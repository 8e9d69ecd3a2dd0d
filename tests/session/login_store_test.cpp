#include "session/login_store.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session/database_address.h"
#include "store/sqlite_database.h"
#include "temp_dir.h"

namespace kestrel::session {
namespace {

constexpr char kDefaultAddress[] =
    "file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";

TEST(DatabaseAddressTest, PlaceholdersAndDriver) {
  struct Case {
    const char* setting;
    const char* driver;
    const char* address;
  } cases[] = {
      {kDefaultAddress, "sqlite",
       "file:/home/u/.purple/kestrel.db?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)"},
      {"file:$purple_user_dir/$username.db?_foreign_keys=on", "sqlite",
       "file:/home/u/.purple/491511.db?_pragma=foreign_keys(1)"},
      {"$purple_user_dir/a/$purple_user_dir", "sqlite", "/home/u/.purple/a//home/u/.purple"},
      {"postgres:postgresql://kestrel@db/$username", "postgres", "postgresql://kestrel@db/491511"},
      {"Postgres:x", "sqlite", "Postgres:x"},
  };
  for (const auto& c : cases) {
    auto a = database_address(c.setting, "/home/u/.purple", "491511");
    EXPECT_EQ(a.driver, c.driver) << c.setting;
    EXPECT_EQ(a.address, c.address) << c.setting;
  }
}

TEST(DatabaseAddressTest, PasswordsAreLeftOut) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"postgresql://kestrel:s3cret@db:5432/wa?sslmode=disable", "postgresql://kestrel@db:5432/wa?sslmode=disable"},
      {"postgresql://kestrel@db/wa", "postgresql://kestrel@db/wa"},
      {"postgresql://db/wa?user=k&password=s3cret&sslmode=require", "postgresql://db/wa?user=k&sslmode=require"},
      {"postgresql://db/wa?password=s3cret", "postgresql://db/wa"},
      {"host=db user=k password=s3cret dbname=wa", "host=db user=k dbname=wa"},
      {"host=db password='a b' dbname=wa", "host=db dbname=wa"},
      {"file:/home/u/kestrel.db?_pragma=foreign_keys(1)", "file:/home/u/kestrel.db?_pragma=foreign_keys(1)"},
      {"file:/home/u/my_password=x.db", "file:/home/u/my_password=x.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_without_password(c.address), c.shown) << c.address;
  }
}

// Open descriptors of this process that refer to path.
int OpenDescriptors(const std::filesystem::path& path) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path.string()) ++count;
  }
  ::closedir(dir);
  return count;
}

class LoginStoreTest : public ::testing::Test {
 protected:
  LoginStoreRequest Request(std::string credentials = "") {
    LoginStoreRequest r;
    r.address_setting = kDefaultAddress;
    r.user_dir = dir_.path().string();
    r.username = "4915112345678@s.whatsapp.net";
    r.credentials = std::move(credentials);
    r.database_log = log_;
    return r;
  }

  // A linked device as pairing leaves it in the store; returns its credentials text.
  std::string SeedDevice(std::string_view jid) {
    auto store = open_login_store(Request());
    EXPECT_TRUE(store) << store.error().Message();
    auto& device = store->device;
    device->ID = *types::ParseJID(jid);
    device->Account.set_details("details");
    device->Account.set_accountsignature(std::string(64, 'a'));
    device->Account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account.set_devicesignature(std::string(64, 'd'));
    EXPECT_TRUE(device->Save(Context()));
    const std::string text = credentials_text(*device->ID, device->RegistrationID);
    EXPECT_TRUE(store->container->Close());
    return text;
  }

  std::filesystem::path DbPath() const { return dir_.path() / "kestrel.db"; }

  testing::TempDir dir_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
};

TEST_F(LoginStoreTest, NewDeviceWithoutCredentials) {
  auto store = open_login_store(Request());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_FALSE(store->device->ID);
  EXPECT_TRUE(std::filesystem::exists(DbPath()));
  EXPECT_TRUE(log_->Contains("sqlite connecting to file:" + DbPath().string() + "?_pragma=foreign_keys(1)"));
}

TEST_F(LoginStoreTest, StoredDeviceFromCredentials) {
  const std::string credentials = SeedDevice("4915112345678:7@s.whatsapp.net");
  auto store = open_login_store(Request(credentials));
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE(store->device->ID);
  EXPECT_EQ(store->device->ID->String(), "4915112345678:7@s.whatsapp.net");
  // The registration id is lower-case hex without leading zeros.
  const auto bar = credentials.find('|');
  EXPECT_EQ(credentials.substr(bar + 1), Sprintf("%x", store->device->RegistrationID));
}

TEST_F(LoginStoreTest, CredentialsFormat) {
  EXPECT_EQ(credentials_text(*types::ParseJID("1:2@s.whatsapp.net"), 0x00ab12), "1:2@s.whatsapp.net|ab12");
}

TEST_F(LoginStoreTest, FatalChecks) {
  const std::string credentials = SeedDevice("4915112345678:7@s.whatsapp.net");
  const std::string jid = credentials.substr(0, credentials.find('|'));
  struct Case {
    std::string credentials;
    std::string username;
    std::string error;  // empty: succeeds with a new device
  } cases[] = {
      {jid + "|0", "", "Incorrect credentials."},
      {jid + "|zz", "", "Unable to parse registration ID: parsing \"zz\": invalid syntax"},
      {jid + "|", "", "Unable to parse registration ID: parsing \"\": invalid syntax"},
      {jid + "|-1", "", "Unable to parse registration ID: parsing \"-1\": invalid syntax"},
      {jid + "|100000000", "", "Unable to parse registration ID: parsing \"100000000\": value out of range"},
      {"1.2.3@s.whatsapp.net|1", "",
       "Supplied device ID 1.2.3@s.whatsapp.net is not valid: invalid JID "
       "1.2.3@s.whatsapp.net: unexpected number of dots in JID"},
      {credentials, "4915199999999@s.whatsapp.net",
       "Your username '4915199999999@s.whatsapp.net' does not match the main device's ID "
       "'4915112345678@s.whatsapp.net'. Please adjust your username."},
      // A device the store no longer has: linked anew.
      {"4915112345678:9@s.whatsapp.net|1", "", ""},
      // Not two pieces: a new device, whatever the text says.
      {credentials + "|x", "", ""},
      {"garbage", "", ""},
  };
  for (const auto& c : cases) {
    auto request = Request(c.credentials);
    if (!c.username.empty()) request.username = c.username;
    auto store = open_login_store(request);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << c.credentials << ": " << store.error().Message();
      EXPECT_FALSE(store->device->ID) << c.credentials;
      store->container->Close();
    } else {
      ASSERT_FALSE(store) << c.credentials;
      EXPECT_EQ(store.error().Message(), c.error);
      // The database opened for the failed login is closed again.
      EXPECT_EQ(OpenDescriptors(DbPath()), 0) << c.credentials;
    }
  }
}

TEST_F(LoginStoreTest, NumberAlreadyInUse) {
  const std::string credentials = SeedDevice("4915112345678:7@s.whatsapp.net");
  auto request = Request(credentials);
  types::JID asked;
  request.number_in_use = [&](const types::JID& jid) {
    asked = jid;
    return true;
  };
  auto store = open_login_store(request);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(),
            "A connection to this number 4915112345678:7@s.whatsapp.net already exists. Please fix your setup.");
  EXPECT_EQ(asked.String(), "4915112345678@s.whatsapp.net");
  EXPECT_EQ(OpenDescriptors(DbPath()), 0);

  // A new device has no number yet and is never asked about.
  bool called = false;
  auto fresh = Request();
  fresh.number_in_use = [&](const types::JID&) { return called = true; };
  EXPECT_TRUE(open_login_store(fresh));
  EXPECT_FALSE(called);
}

TEST_F(LoginStoreTest, RunsTheHookBeforeChoosingTheDevice) {
  bool ran = false;
  auto request = Request("1.2.3@s.whatsapp.net|1");
  request.before_device_choice = [&] { ran = true; };
  EXPECT_FALSE(open_login_store(request));
  EXPECT_TRUE(ran);
}

TEST_F(LoginStoreTest, PostgresFailsCleanlyWithoutPassword) {
  auto request = Request();
  request.address_setting = "postgres:host=/nonexistent/kestrel user=kestrel password=s3cret dbname=wa";
  auto store = open_login_store(request);
  ASSERT_FALSE(store);
  const std::string prefix =
      "Database driver postgres is unable to establish connection to host=/nonexistent/kestrel user=kestrel dbname=wa "
      "due to ";
  EXPECT_TRUE(store.error().Message().starts_with(prefix)) << store.error().Message();
  EXPECT_NE(store.error().Message().find("No such file or directory"), std::string::npos) << store.error().Message();
  EXPECT_EQ(store.error().Message().find("s3cret"), std::string::npos);
  EXPECT_TRUE(log_->Contains("postgres connecting to host=/nonexistent/kestrel user=kestrel dbname=wa"));
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.text.find("s3cret"), std::string::npos);
}

TEST_F(LoginStoreTest, UnopenableSqliteFile) {
  auto request = Request();
  request.address_setting = "file:$purple_user_dir/missing/dir/kestrel.db";
  auto store = open_login_store(request);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Message().starts_with("Database driver sqlite is unable to establish connection to file:" +
                                                  dir_.path().string() + "/missing/dir/kestrel.db due to "))
      << store.error().Message();
}

TEST_F(LoginStoreTest, UpgradeFailureIsFatal) {
  // A database without foreign keys fails the container's check.
  auto request = Request();
  request.address_setting = "file:$purple_user_dir/kestrel.db";
  auto store = open_login_store(request);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Message().starts_with("Failed to upgrade database: ")) << store.error().Message();
  EXPECT_EQ(OpenDescriptors(DbPath()), 0);
}

}  // namespace
}  // namespace kestrel::session
