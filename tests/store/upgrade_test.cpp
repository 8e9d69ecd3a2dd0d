#include <sqlite3.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "store/upgrades.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

TEST(ParseUpgradeStep, HeaderForms) {
  struct Case {
    const char* header;
    int from, to, compat;
    const char* description;
  };
  const Case cases[] = {
      {"-- v0 -> v16 (compatible with v8+): Latest schema\nCREATE", 0, 16, 8, "Latest schema"},
      {"-- v3: Add message secrets table", 2, 3, 3, "Add message secrets table"},
      {"-- v7 (compatible with v6+): Add lid column to device table", 6, 7, 6, "Add lid column to device table"},
      {"-- v2 -> v5: Jump", 2, 5, 5, "Jump"},
  };
  for (const auto& c : cases) {
    auto step = ParseUpgradeStep(c.header);
    ASSERT_TRUE(step) << c.header;
    EXPECT_EQ(step->from, c.from) << c.header;
    EXPECT_EQ(step->to, c.to) << c.header;
    EXPECT_EQ(step->compat, c.compat) << c.header;
    EXPECT_EQ(step->description, c.description) << c.header;
  }
  for (const char* bad : {"-- v3:", "--v3: x", "-- 3: x", "-- v3 (compatible with v2): x", "CREATE TABLE x"}) {
    EXPECT_FALSE(ParseUpgradeStep(bad)) << bad;
  }
}

TEST(UpgradeTable, StepsAndTheirHeaders) {
  const auto& table = UpgradeTable();
  ASSERT_EQ(table.size(), 16u);
  EXPECT_FALSE(table[1].has_value());
  struct Want {
    int from, to, compat;
    const char* description;
  };
  const Want want[] = {
      {0, 16, 8, "Latest schema"},
      {2, 3, 3, "Add message secrets table"},
      {3, 4, 4, "Add privacy tokens table"},
      {4, 5, 5, "Update account JID format"},
      {5, 6, 6, "Add facebook_uuid column to device table"},
      {6, 7, 6, "Add lid column to device table"},
      {7, 8, 8, "Add tables for LID<->JID mapping"},
      {8, 9, 8, "Add decrypted event buffer"},
      {9, 10, 8, "Add lid migration timestamp to device table"},
      {10, 11, 8, "Store redacted phone number for LID members in groups"},
      {11, 12, 8, "Add sender timestamp and prune index for privacy tokens"},
      {12, 13, 8, "Add buffer for outgoing events to accept retry receipts"},
      {13, 14, 8, "Add NCT salt table for cstoken derivation"},
      {14, 15, 8, "Add companion meta nonce column to device table"},
      {15, 16, 8, "Remember the active WASA root secret per bot"},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(table[w.from].has_value()) << w.from;
    EXPECT_EQ(table[w.from]->to, w.to);
    EXPECT_EQ(table[w.from]->compat, w.compat) << w.from;
    EXPECT_EQ(table[w.from]->description, w.description);
  }
}

// The schema as it stood at version 8, written out by hand, so that the
// upgrade path is tested against what older builds left on disk.
constexpr std::string_view kV2Schema = R"(
CREATE TABLE kestrel_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key bytea NOT NULL,
	adv_details bytea NOT NULL,
	adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE kestrel_identity_keys (our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_pre_keys (jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id), FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_sessions (our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_sender_keys (our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_app_state_sync_keys (jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id), FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_app_state_version (jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name), FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_app_state_mutation_macs (jid TEXT, name TEXT, version BIGINT, index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ), PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES kestrel_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_chat_settings (our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
	pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
)";

constexpr std::string_view kV2ToV8 = R"(
CREATE TABLE kestrel_message_secrets (our_jid TEXT, chat_jid TEXT, sender_jid TEXT, message_id TEXT, key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kestrel_privacy_tokens (our_jid TEXT, their_jid TEXT, token bytea NOT NULL, timestamp BIGINT NOT NULL,
	PRIMARY KEY (our_jid, their_jid));
ALTER TABLE kestrel_device ADD COLUMN facebook_uuid uuid;
ALTER TABLE kestrel_device ADD COLUMN lid TEXT;
CREATE TABLE kestrel_lid_map (lid TEXT PRIMARY KEY, pn TEXT UNIQUE NOT NULL);
)";

class UpgradeTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { db_ = Open(test_db_); }
  bool Postgres() const { return GetParam() != Engine::kSQLite; }
  DatabasePtr Open(const TestDatabase& where) {
    auto db = where.Open();
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return nullptr;
    auto c = Container::NewWithDB(*db, where.dialect(), nullptr);
    EXPECT_TRUE(c);
    container_ = *c;
    return *db;
  }
  void Script(std::string_view sql) {
    auto st = db_->ExecScript(ctx_, sql);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::pair<int64_t, int64_t> Version() {
    auto rows = db_->Query(ctx_, "SELECT version, compat FROM kestrel_version");
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->rows.size(), 1u);
    int64_t v = -1;
    std::optional<int64_t> c;
    EXPECT_TRUE(rows->rows.at(0).Scan(v, c));
    return {v, c.value_or(-1)};
  }
  bool TableExists(std::string_view name) {
    auto row = db_->QueryRow(ctx_,
                             Postgres() ? "SELECT COUNT(*) FROM information_schema.tables "
                                          "WHERE table_schema=current_schema() AND table_name=$1"
                                        : "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=$1",
                             {name});
    int64_t n = 0;
    EXPECT_TRUE(row && row->Scan(n));
    return n == 1;
  }
  int64_t Count(std::string_view query) {
    auto row = db_->QueryRow(ctx_, query);
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << query;
    return n;
  }
  // SQLite counts its commits; PostgreSQL names the transactions that wrote
  // the schema's tables and the version row.
  void CountCommits() {
    auto* sqlite = dynamic_cast<SqliteDatabase*>(db_.get());
    if (sqlite == nullptr) return;
    sqlite3_commit_hook(
        sqlite->handle(),
        [](void* p) -> int {
          ++*static_cast<int*>(p);
          return 0;
        },
        &commits_);
  }
  int Commits() {
    if (!Postgres()) return commits_;
    auto rows = db_->Query(ctx_,
                           "SELECT xmin::text FROM pg_class WHERE relnamespace=current_schema()::regnamespace "
                           "AND relname LIKE 'kestrel_%' AND relname<>'kestrel_version' "
                           "UNION SELECT xmin::text FROM kestrel_version");
    EXPECT_TRUE(rows);
    return rows ? static_cast<int>(rows->rows.size()) : -1;
  }

  TestDatabase test_db_{GetParam()};
  Context ctx_;
  DatabasePtr db_;
  std::shared_ptr<Container> container_;
  int commits_ = 0;
};

TEST_P(UpgradeTest, EmptyDatabaseGoesToLatestInOneTransaction) {
  // Creating the version table is its own statement; the schema is one transaction.
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER)");
  CountCommits();
  ASSERT_TRUE(container_->Upgrade(ctx_));
  EXPECT_EQ(Commits(), 1);
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(16, 8)));
  // Running again changes nothing.
  ASSERT_TRUE(container_->Upgrade(ctx_));
  EXPECT_EQ(Commits(), 1);
}

TEST_P(UpgradeTest, VersionTableWithoutCompatGetsTheColumn) {
  Script("CREATE TABLE kestrel_version (version INTEGER); INSERT INTO kestrel_version VALUES (16)");
  ASSERT_TRUE(container_->Upgrade(ctx_));
  // Nothing ran: a NULL compat counts as the version itself.
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(16, -1)));
  EXPECT_FALSE(TableExists("kestrel_device"));
}

TEST_P(UpgradeTest, NewerCompatibleDatabaseOpensUnchanged) {
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (20, 10)");
  ASSERT_TRUE(container_->Upgrade(ctx_));
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(20, 10)));
  EXPECT_FALSE(TableExists("kestrel_device"));
}

TEST_P(UpgradeTest, IncompatibleDatabaseFails) {
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (20, 17)");
  auto st = container_->Upgrade(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrUnsupportedDatabaseVersion));
  EXPECT_EQ(st.error().Message(),
            "unsupported database schema version: currently on v20 (compatible down to v17), latest known: v16");
}

TEST_P(UpgradeTest, VersionOneSkipsToTwoThenUpgrades) {
  Script(kV2Schema);
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (1, 1)");
  auto st = container_->Upgrade(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(TableExists("kestrel_message_secrets"));
  EXPECT_TRUE(TableExists("kestrel_nct_salt"));
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(16, 8)));
}

TEST_P(UpgradeTest, VersionEightWithRowsKeepsThemAndFixesJIDs) {
  Script(kV2Schema);
  Script(kV2ToV8);
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (8, 8)");
  // A device and rows that hang off it, written as version 8 would have.
  auto fresh = container_->NewDevice();
  auto priv = [](const KeyPair& kp) { return Bytes(kp.Priv.begin(), kp.Priv.end()); };
  ASSERT_TRUE(
      db_->Exec(ctx_,
                "INSERT INTO kestrel_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                "adv_account_sig_key, adv_device_sig, platform, business_name, push_name, lid) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
                {"1234:7@s.whatsapp.net", int64_t{99}, priv(fresh->NoiseKey), priv(fresh->IdentityKey),
                 priv(fresh->SignedPreKey.KeyPair), 1,
                 Bytes(fresh->SignedPreKey.Signature->begin(), fresh->SignedPreKey.Signature->end()), Bytes(32, 1),
                 Bytes{1, 2}, Bytes(64, 2), Bytes(32, 3), Bytes(64, 4), "android", "", "Me", "555:7@lid"}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_sessions VALUES ($1, $2, $3)",
                        {"1234:7@s.whatsapp.net", "777:0", Bytes{9}}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3)",
                        {"1234:7@s.whatsapp.net", "777@s.whatsapp.net", "Friend"}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_privacy_tokens VALUES ($1, $2, $3, $4)",
                        {"1234:7@s.whatsapp.net", "777@s.whatsapp.net", Bytes{5}, int64_t{100}}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_lid_map VALUES ($1, $2)", {"888", "777"}));

  auto st = container_->Upgrade(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(16, 8)));

  auto devices = container_->GetAllDevices(ctx_);
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  const Device& d = *devices->front();
  EXPECT_EQ(d.ID->String(), "1234:7@s.whatsapp.net");
  EXPECT_EQ(d.LID.String(), "555:7@lid");
  EXPECT_EQ(d.IdentityKey, fresh->IdentityKey);
  EXPECT_EQ(d.LIDMigrationTimestamp, 0);
  EXPECT_EQ(d.CompanionMetaNonce, "");
  auto session = d.Sessions->GetSession(ctx_, "777:0");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, Bytes{9});
  auto contact = d.Contacts->GetContact(ctx_, MustJID("777@s.whatsapp.net"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->PushName, "Friend");
  EXPECT_EQ(contact->RedactedPhone, "");
  auto token = d.PrivacyTokens->GetPrivacyToken(ctx_, MustJID("777@s.whatsapp.net"));
  ASSERT_TRUE(token && token->has_value());
  EXPECT_EQ((*token)->SenderTimestamp, TimePoint{});
  auto lid = d.LIDs->GetLIDForPN(ctx_, MustJID("777@s.whatsapp.net"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->String(), "888@lid");
}

// Every column as the schema table gives it: type, NOT NULL, default,
// position in the primary key and its CHECK. Both a fresh database and one
// brought up step by step from version 1 must match it.
TEST_P(UpgradeTest, SchemaMatchesTheTableFreshAndUpgraded) {
  struct Col {
    const char* table;
    const char* name;
    const char* type;
    bool notnull;
    const char* dflt;  // as SQLite reports it; nullptr for none
    int pk;
    const char* check;  // nullptr for none
  };
  const Col kCols[] = {
      {"kestrel_device", "jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_device", "lid", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_device", "facebook_uuid", "uuid", false, nullptr, 0, nullptr},
      {"kestrel_device", "registration_id", "BIGINT", true, nullptr, 0,
       "registration_id >= 0 AND registration_id < 4294967296"},
      {"kestrel_device", "noise_key", "bytea", true, nullptr, 0, "length(noise_key) = 32"},
      {"kestrel_device", "identity_key", "bytea", true, nullptr, 0, "length(identity_key) = 32"},
      {"kestrel_device", "signed_pre_key", "bytea", true, nullptr, 0, "length(signed_pre_key) = 32"},
      {"kestrel_device", "signed_pre_key_id", "INTEGER", true, nullptr, 0,
       "signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216"},
      {"kestrel_device", "signed_pre_key_sig", "bytea", true, nullptr, 0, "length(signed_pre_key_sig) = 64"},
      {"kestrel_device", "adv_key", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_device", "adv_details", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_device", "adv_account_sig", "bytea", true, nullptr, 0, "length(adv_account_sig) = 64"},
      {"kestrel_device", "adv_account_sig_key", "bytea", true, nullptr, 0, "length(adv_account_sig_key) = 32"},
      {"kestrel_device", "adv_device_sig", "bytea", true, nullptr, 0, "length(adv_device_sig) = 64"},
      {"kestrel_device", "platform", "TEXT", true, "''", 0, nullptr},
      {"kestrel_device", "business_name", "TEXT", true, "''", 0, nullptr},
      {"kestrel_device", "push_name", "TEXT", true, "''", 0, nullptr},
      {"kestrel_device", "lid_migration_ts", "BIGINT", true, "0", 0, nullptr},
      {"kestrel_device", "companion_meta_nonce", "TEXT", true, "''", 0, nullptr},
      {"kestrel_identity_keys", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_identity_keys", "their_id", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_identity_keys", "identity", "bytea", true, nullptr, 0, "length(identity) = 32"},
      {"kestrel_pre_keys", "jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_pre_keys", "key_id", "INTEGER", false, nullptr, 2, "key_id >= 0 AND key_id < 16777216"},
      {"kestrel_pre_keys", "key", "bytea", true, nullptr, 0, "length(key) = 32"},
      {"kestrel_pre_keys", "uploaded", "BOOLEAN", true, nullptr, 0, nullptr},
      {"kestrel_sessions", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_sessions", "their_id", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_sessions", "session", "bytea", false, nullptr, 0, nullptr},
      {"kestrel_sender_keys", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_sender_keys", "chat_id", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_sender_keys", "sender_id", "TEXT", false, nullptr, 3, nullptr},
      {"kestrel_sender_keys", "sender_key", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_app_state_sync_keys", "jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_app_state_sync_keys", "key_id", "bytea", false, nullptr, 2, nullptr},
      {"kestrel_app_state_sync_keys", "key_data", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_app_state_sync_keys", "timestamp", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_app_state_sync_keys", "fingerprint", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_app_state_version", "jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_app_state_version", "name", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_app_state_version", "version", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_app_state_version", "hash", "bytea", true, nullptr, 0, "length(hash) = 128"},
      {"kestrel_app_state_mutation_macs", "jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_app_state_mutation_macs", "name", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_app_state_mutation_macs", "version", "BIGINT", false, nullptr, 3, nullptr},
      {"kestrel_app_state_mutation_macs", "index_mac", "bytea", false, nullptr, 4, "length(index_mac) = 32"},
      {"kestrel_app_state_mutation_macs", "value_mac", "bytea", true, nullptr, 0, "length(value_mac) = 32"},
      {"kestrel_contacts", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_contacts", "their_jid", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_contacts", "first_name", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_contacts", "full_name", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_contacts", "push_name", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_contacts", "business_name", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_contacts", "redacted_phone", "TEXT", false, nullptr, 0, nullptr},
      {"kestrel_chat_settings", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_chat_settings", "chat_jid", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_chat_settings", "muted_until", "BIGINT", true, "0", 0, nullptr},
      {"kestrel_chat_settings", "pinned", "BOOLEAN", true, "false", 0, nullptr},
      {"kestrel_chat_settings", "archived", "BOOLEAN", true, "false", 0, nullptr},
      {"kestrel_chat_settings", "wasa_root_secret_id", "TEXT", true, "''", 0, nullptr},
      {"kestrel_message_secrets", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_message_secrets", "chat_jid", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_message_secrets", "sender_jid", "TEXT", false, nullptr, 3, nullptr},
      {"kestrel_message_secrets", "message_id", "TEXT", false, nullptr, 4, nullptr},
      {"kestrel_message_secrets", "key", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_privacy_tokens", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_privacy_tokens", "their_jid", "TEXT", false, nullptr, 2, nullptr},
      {"kestrel_privacy_tokens", "token", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_privacy_tokens", "timestamp", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_privacy_tokens", "sender_timestamp", "BIGINT", false, nullptr, 0, nullptr},
      {"kestrel_nct_salt", "our_jid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_nct_salt", "salt", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_lid_map", "lid", "TEXT", false, nullptr, 1, nullptr},
      {"kestrel_lid_map", "pn", "TEXT", true, nullptr, 0, nullptr},
      {"kestrel_event_buffer", "our_jid", "TEXT", true, nullptr, 1, nullptr},
      {"kestrel_event_buffer", "ciphertext_hash", "bytea", true, nullptr, 2, "length(ciphertext_hash) = 32"},
      {"kestrel_event_buffer", "plaintext", "bytea", false, nullptr, 0, nullptr},
      {"kestrel_event_buffer", "server_timestamp", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_event_buffer", "insert_timestamp", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_retry_buffer", "our_jid", "TEXT", true, nullptr, 1, nullptr},
      {"kestrel_retry_buffer", "chat_jid", "TEXT", true, nullptr, 2, nullptr},
      {"kestrel_retry_buffer", "message_id", "TEXT", true, nullptr, 3, nullptr},
      {"kestrel_retry_buffer", "format", "TEXT", true, nullptr, 0, nullptr},
      {"kestrel_retry_buffer", "plaintext", "bytea", true, nullptr, 0, nullptr},
      {"kestrel_retry_buffer", "timestamp", "BIGINT", true, nullptr, 0, nullptr},
      {"kestrel_version", "version", "INTEGER", false, nullptr, 0, nullptr},
      {"kestrel_version", "compat", "INTEGER", false, nullptr, 0, nullptr},
  };
  // Spacing, brackets, quotes and PostgreSQL's added casts differ between the engines' texts of a CHECK.
  auto squeeze = [](std::string s) {
    for (std::string_view cast : {"::bigint", "::integer"}) {
      for (size_t pos; (pos = s.find(cast)) != std::string::npos;) s.erase(pos, cast.size());
    }
    std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '(' || c == ')' || c == '\''; });
    return s;
  };
  const bool pg = Postgres();
  auto type_name = [&](std::string t) {
    if (!pg) return t;
    static const std::map<std::string, std::string> kPg = {{"TEXT", "text"},       {"BIGINT", "bigint"},
                                                           {"INTEGER", "integer"}, {"BOOLEAN", "boolean"},
                                                           {"bytea", "bytea"},     {"uuid", "uuid"}};
    return kPg.at(t);
  };
  std::map<std::string, std::string> want;
  for (const auto& c : kCols) {
    std::string dflt = c.dflt ? c.dflt : "-";
    if (pg && dflt == "''") dflt = "''::text";
    // PostgreSQL makes primary-key columns NOT NULL.
    want[std::string(c.table) + "." + c.name] =
        Sprintf("%s notnull=%v dflt=%s pk=%d", type_name(c.type), c.notnull || (pg && c.pk > 0), dflt, c.pk);
  }
  auto rows_of = [&](Database& db, std::string_view query, const Args& args = {}) {
    auto rows = db.Query(ctx_, query, args);
    EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
    return rows ? std::move(rows->rows) : std::vector<Row>();
  };
  struct Schema {
    std::map<std::string, std::string> columns;
    std::set<std::string> foreign_keys;
  };
  auto describe = [&](Database& db) {
    Schema got;
    auto columns = rows_of(
        db, pg ? "SELECT c.table_name::text, c.column_name::text, c.data_type::text, c.is_nullable='NO', "
                 "c.column_default::text, COALESCE((SELECT k.ordinal_position::int FROM "
                 "information_schema.table_constraints t JOIN information_schema.key_column_usage k "
                 "ON k.constraint_name=t.constraint_name AND k.table_schema=t.table_schema AND k.table_name=t.table_name "
                 "WHERE t.constraint_type='PRIMARY KEY' AND t.table_schema=c.table_schema AND t.table_name=c.table_name "
                 "AND k.column_name=c.column_name), 0) FROM information_schema.columns c "
                 "WHERE c.table_schema=current_schema()"
               : "SELECT m.name, c.name, c.type, c.\"notnull\", c.dflt_value, c.pk FROM sqlite_master m, "
                 "pragma_table_info(m.name) c WHERE m.type='table'");
    for (auto& r : columns) {
      std::string table, name, type;
      bool notnull = false;
      std::optional<std::string> dflt;
      int pk = 0;
      EXPECT_TRUE(r.Scan(table, name, type, notnull, dflt, pk));
      got.columns[table + "." + name] = Sprintf("%s notnull=%v dflt=%s pk=%d", type, notnull, dflt.value_or("-"), pk);
    }
    // Each CHECK as (table, column, text); SQLite keeps it inside the table's text.
    auto checks = rows_of(
        db, pg ? "SELECT cl.relname::text, a.attname::text, pg_get_constraintdef(co.oid) FROM pg_constraint co "
                 "JOIN pg_class cl ON cl.oid=co.conrelid JOIN pg_attribute a ON a.attrelid=co.conrelid "
                 "AND a.attnum=co.conkey[1] WHERE co.contype='c' AND cl.relnamespace=current_schema()::regnamespace"
               : "SELECT m.name, c.name, m.sql FROM sqlite_master m, pragma_table_info(m.name) c WHERE m.type='table'");
    std::set<std::string> have_checks;
    for (auto& r : checks) {
      std::string table, name, text;
      EXPECT_TRUE(r.Scan(table, name, text));
      for (const auto& c : kCols) {
        if (c.check != nullptr && table == c.table && name == c.name &&
            squeeze(text).find("CHECK" + squeeze(c.check)) != std::string::npos) {
          have_checks.insert(table + "." + name);
        }
      }
    }
    for (const auto& c : kCols) {
      if (c.check != nullptr) {
        EXPECT_TRUE(have_checks.count(std::string(c.table) + "." + c.name)) << c.name;
      }
    }
    auto unique = rows_of(
        db, pg ? "SELECT COUNT(*) FROM pg_constraint co JOIN pg_class cl ON cl.oid=co.conrelid "
                 "JOIN pg_attribute a ON a.attrelid=co.conrelid AND a.attnum=co.conkey[1] WHERE co.contype='u' "
                 "AND cl.relname='kestrel_lid_map' AND a.attname='pn' AND cl.relnamespace=current_schema()::regnamespace"
               : "SELECT COUNT(*) FROM pragma_index_list('kestrel_lid_map') l, pragma_index_info(l.name) i "
                 "WHERE l.\"unique\" AND l.origin='u' AND i.name='pn'");
    int64_t n = 0;
    EXPECT_TRUE(unique.size() == 1 && unique[0].Scan(n) && n == 1);
    for (const char* index : {"idx_kestrel_privacy_tokens_our_jid_timestamp", "kestrel_retry_buffer_timestamp_idx"}) {
      auto cols = rows_of(
          db, pg ? "SELECT a.attname::text FROM pg_class ic JOIN pg_index i ON i.indexrelid=ic.oid "
                   "JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=ANY(i.indkey) WHERE ic.relname=$1 "
                   "AND ic.relnamespace=current_schema()::regnamespace ORDER BY array_position(i.indkey::int2[], a.attnum)"
                 : "SELECT name FROM pragma_index_info($1) ORDER BY seqno",
          {index});
      std::vector<std::string> names;
      for (auto& r : cols) {
        std::string col;
        EXPECT_TRUE(r.Scan(col));
        names.push_back(col);
      }
      EXPECT_EQ(names, (std::vector<std::string>{"our_jid", "timestamp"})) << index;
    }
    auto fks = rows_of(
        db, pg ? "SELECT cl.relname::text, a.attname::text, p.relname::text, co.confdeltype::text='c', "
                 "co.confupdtype::text='c' FROM pg_constraint co JOIN pg_class cl ON cl.oid=co.conrelid "
                 "JOIN pg_class p ON p.oid=co.confrelid JOIN pg_attribute a ON a.attrelid=co.conrelid "
                 "AND a.attnum=ANY(co.conkey) WHERE co.contype='f' AND cl.relnamespace=current_schema()::regnamespace"
               : "SELECT m.name, f.\"from\", f.\"table\", f.on_delete='CASCADE', f.on_update='CASCADE' "
                 "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type='table'");
    for (auto& r : fks) {
      std::string table, column, parent;
      bool del = false, upd = false;
      EXPECT_TRUE(r.Scan(table, column, parent, del, upd));
      EXPECT_TRUE(del && upd) << table << "." << column;
      got.foreign_keys.insert(table + "." + column + "->" + parent);
    }
    return got;
  };

  Schema fresh_schema;
  auto expect_schema = [&](Database& db, const char* what) {
    auto got = describe(db);
    for (const auto& [column, desc] : want) EXPECT_EQ(got.columns[column], desc) << what << " " << column;
    EXPECT_EQ(got.columns.size(), want.size()) << what;
    // 12 tables hang off the device row, and the MACs off their collection's version (two columns).
    EXPECT_EQ(got.foreign_keys.size(), 14u) << what;
    EXPECT_FALSE(got.foreign_keys.count("kestrel_privacy_tokens.our_jid->kestrel_device")) << what;
    if (fresh_schema.columns.empty()) {
      fresh_schema = got;
    } else {
      EXPECT_EQ(got.foreign_keys, fresh_schema.foreign_keys) << what;
    }
  };
  ASSERT_TRUE(container_->Upgrade(ctx_));
  expect_schema(*db_, "fresh");

  // An old database made by hand at version 1, the oldest the steps accept.
  TestDatabase old_db(GetParam());
  auto old = Open(old_db);
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->ExecScript(ctx_, kV2Schema));
  ASSERT_TRUE(old->ExecScript(
      ctx_,
      "CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (1, 1)"));
  ASSERT_TRUE(container_->Upgrade(ctx_));
  expect_schema(*old, "upgraded");
  container_.reset();
}

TEST_P(UpgradeTest, AccountJIDFormatStepCascades) {
  Script(kV2Schema);
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (4, 4)");
  Script(
      "CREATE TABLE kestrel_privacy_tokens (our_jid TEXT, their_jid TEXT, token bytea NOT NULL, timestamp BIGINT NOT "
      "NULL, "
      "PRIMARY KEY (our_jid, their_jid))");
  Script(
      "CREATE TABLE kestrel_message_secrets (our_jid TEXT, chat_jid TEXT, sender_jid TEXT, message_id TEXT, key bytea "
      "NOT NULL, "
      "PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id), FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) "
      "ON DELETE CASCADE ON UPDATE CASCADE)");
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO kestrel_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                        "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                        "adv_account_sig_key, adv_device_sig) VALUES ($1, 1, $2, $2, $2, 1, $3, $2, $2, $3, $2, $3)",
                        {"1234.0:7@s.whatsapp.net", Bytes(32, 1), Bytes(64, 1)}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kestrel_sessions VALUES ($1, $2, $3)",
                        {"1234.0:7@s.whatsapp.net", "1:0", Bytes{1}}));
  ASSERT_TRUE(container_->Upgrade(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_device WHERE jid='1234:7@s.whatsapp.net'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kestrel_sessions WHERE our_jid='1234:7@s.whatsapp.net'"), 1);
}

TEST_P(UpgradeTest, FailingStepRollsBackAndKeepsVersion) {
  // Version 10 without the contacts table: the step to 11 cannot run.
  Script(kV2Schema);
  Script(kV2ToV8);
  Script("DROP TABLE kestrel_contacts");
  Script("CREATE TABLE kestrel_version (version INTEGER, compat INTEGER); INSERT INTO kestrel_version VALUES (8, 8)");
  auto st = container_->Upgrade(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to run upgrade v10->v11: ")) << st.error().Message();
  EXPECT_EQ(Version(), (std::pair<int64_t, int64_t>(10, 8)));
  EXPECT_TRUE(TableExists("kestrel_event_buffer"));
  EXPECT_FALSE(db_->InTxn(ctx_));
}

KESTREL_ALL_ENGINES(UpgradeTest);

TEST(SqliteUpgrade, ForeignKeysMustBeOn) {
  TempDir dir;
  auto db = SqliteDatabase::Open("file:" + (dir.path() / "up.db").string() + "?_pragma=foreign_keys(0)");
  ASSERT_TRUE(db);
  auto st = Container::NewWithDB(*db, "sqlite", nullptr).value()->Upgrade(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "foreign keys are not enabled");
}

TEST(ContainerDialect, Names) {
  for (const char* name : {"sqlite3", "SQLite", "sqlite", "litestream"}) {
    EXPECT_EQ(ParseDialect(name).value(), Dialect::kSQLite) << name;
  }
  for (const char* name : {"postgres", "PostgreSQL", "pgx"}) {
    EXPECT_EQ(ParseDialect(name).value(), Dialect::kPostgres) << name;
  }
  auto bad = ParseDialect("MySQL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown dialect 'mysql'");
}

// The written schema, read back from SQLite, against the table of columns.
class SchemaTest : public StoreFixture {};

TEST_F(SchemaTest, HoldsEveryTableColumnAndIndex) {
  const std::map<std::string, std::vector<std::string>> tables = {
      {"kestrel_device",
       {"jid", "lid", "facebook_uuid", "registration_id", "noise_key", "identity_key", "signed_pre_key",
        "signed_pre_key_id", "signed_pre_key_sig", "adv_key", "adv_details", "adv_account_sig", "adv_account_sig_key",
        "adv_device_sig", "platform", "business_name", "push_name", "lid_migration_ts", "companion_meta_nonce"}},
      {"kestrel_identity_keys", {"our_jid", "their_id", "identity"}},
      {"kestrel_pre_keys", {"jid", "key_id", "key", "uploaded"}},
      {"kestrel_sessions", {"our_jid", "their_id", "session"}},
      {"kestrel_sender_keys", {"our_jid", "chat_id", "sender_id", "sender_key"}},
      {"kestrel_app_state_sync_keys", {"jid", "key_id", "key_data", "timestamp", "fingerprint"}},
      {"kestrel_app_state_version", {"jid", "name", "version", "hash"}},
      {"kestrel_app_state_mutation_macs", {"jid", "name", "version", "index_mac", "value_mac"}},
      {"kestrel_contacts",
       {"our_jid", "their_jid", "first_name", "full_name", "push_name", "business_name", "redacted_phone"}},
      {"kestrel_chat_settings", {"our_jid", "chat_jid", "muted_until", "pinned", "archived", "wasa_root_secret_id"}},
      {"kestrel_message_secrets", {"our_jid", "chat_jid", "sender_jid", "message_id", "key"}},
      {"kestrel_privacy_tokens", {"our_jid", "their_jid", "token", "timestamp", "sender_timestamp"}},
      {"kestrel_nct_salt", {"our_jid", "salt"}},
      {"kestrel_lid_map", {"lid", "pn"}},
      {"kestrel_event_buffer", {"our_jid", "ciphertext_hash", "plaintext", "server_timestamp", "insert_timestamp"}},
      {"kestrel_retry_buffer", {"our_jid", "chat_jid", "message_id", "format", "plaintext", "timestamp"}},
      {"kestrel_version", {"version", "compat"}},
  };
  auto names =
      db_->Query(ctx_, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->rows.size(), tables.size());
  for (const auto& [table, columns] : tables) {
    auto rows = db_->Query(ctx_, "SELECT name FROM pragma_table_info($1)", {table});
    ASSERT_TRUE(rows);
    std::set<std::string> have;
    for (auto& r : rows->rows) {
      std::string n;
      ASSERT_TRUE(r.Scan(n));
      have.insert(n);
    }
    EXPECT_EQ(have, std::set<std::string>(columns.begin(), columns.end())) << table;
  }
  for (const char* index : {"idx_kestrel_privacy_tokens_our_jid_timestamp", "kestrel_retry_buffer_timestamp_idx"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=$1", {index}), 1) << index;
  }
  // Every per-device table but the privacy tokens cascades from the device row.
  auto fks = db_->Query(ctx_,
                        "SELECT m.name, f.\"table\", f.on_delete, f.on_update FROM sqlite_master m, "
                        "pragma_foreign_key_list(m.name) f WHERE m.type='table'");
  ASSERT_TRUE(fks);
  std::set<std::string> with_fk;
  for (auto& r : fks->rows) {
    std::string t, parent, del, upd;
    ASSERT_TRUE(r.Scan(t, parent, del, upd));
    with_fk.insert(t);
    EXPECT_EQ(del, "CASCADE") << t;
    EXPECT_EQ(upd, "CASCADE") << t;
  }
  EXPECT_EQ(with_fk.size(), 13u);
  EXPECT_FALSE(with_fk.count("kestrel_privacy_tokens"));
  EXPECT_FALSE(with_fk.count("kestrel_lid_map"));
}

TEST_F(SchemaTest, WrittenDatabasePassesIntegrityChecks) {
  auto d = SaveNewDevice(*container_, "1:2@s.whatsapp.net");
  ASSERT_TRUE(d->Sessions->PutSession(ctx_, "5:0", Bytes{1, 2}));
  ASSERT_TRUE(d->Contacts->PutPushName(ctx_, MustJID("5@s.whatsapp.net"), "x"));
  ASSERT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx_, 5));
  AppStateHash hash{};
  ASSERT_TRUE(d->AppState->PutAppStateVersion(ctx_, "regular", 3, hash));
  ASSERT_TRUE(d->AppState->PutAppStateMutationMACs(ctx_, "regular", 3, {{Bytes(32, 1), Bytes(32, 2)}}));
  ASSERT_TRUE(d->LIDs->PutLIDMapping(ctx_, MustJID("9@lid"), MustJID("5@s.whatsapp.net")));
  auto integrity = db_->QueryRow(ctx_, "PRAGMA integrity_check");
  std::string ok;
  ASSERT_TRUE(integrity && integrity->Scan(ok));
  EXPECT_EQ(ok, "ok");
  auto fk = db_->Query(ctx_, "PRAGMA foreign_key_check");
  ASSERT_TRUE(fk);
  EXPECT_TRUE(fk->rows.empty());
}

}  // namespace
}  // namespace kestrel::store
