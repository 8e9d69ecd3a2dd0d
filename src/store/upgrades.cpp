/*
 * Applies versioned SQL texts to a database until it reaches the newest schema. The header line of
 * each text fixes its slot in a table indexed by source version, along with the numbers written
 * back after it has run. RunUpgrades prepares the version table, reads the stored version and
 * compat numbers, refuses a database whose compat number is beyond the newest step, then walks the
 * table upward. Each step and its new version row share one transaction. On PostgreSQL each of
 * these transactions also takes an advisory lock and reads the version under it, so concurrent
 * callers don't repeat a step.
 */
#include "store/upgrades.h"

#include <functional>
#include <tuple>

#include "base/format.h"

namespace kestrel::store {

// RunUpgrades wraps this error with %w, so a caller can still recognise it with Is while the
// message carries the actual version numbers.
const Error kErrUnsupportedDatabaseVersion = Error::New("unsupported database schema version");

namespace {

// A new database reads as version 0, so it runs this text alone and lands on v16 at once. It must
// therefore create the same schema as the single steps added together: a column added by a later
// step belongs here too, and the target in the header moves with it. Statement order matters,
// because a table has to exist before a foreign key can refer to it on PostgreSQL: kestrel_device
// comes first, and kestrel_app_state_version comes before kestrel_app_state_mutation_macs.
constexpr std::string_view kV0ToV16 = R"(-- v0 -> v16 (compatible with v8+): Latest schema
CREATE TABLE kestrel_device (
	jid TEXT PRIMARY KEY,
	lid TEXT,

	facebook_uuid uuid,

	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),

	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),

	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),

	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),

	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT '',

	lid_migration_ts     BIGINT NOT NULL DEFAULT 0,
	companion_meta_nonce TEXT   NOT NULL DEFAULT ''
);

CREATE TABLE kestrel_identity_keys (
	our_jid  TEXT,
	their_id TEXT,
	identity bytea NOT NULL CHECK ( length(identity) = 32 ),

	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_pre_keys (
	jid      TEXT,
	key_id   INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key      bytea   NOT NULL CHECK ( length(key) = 32 ),
	uploaded BOOLEAN NOT NULL,

	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_sessions (
	our_jid  TEXT,
	their_id TEXT,
	session  bytea,

	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_sender_keys (
	our_jid    TEXT,
	chat_id    TEXT,
	sender_id  TEXT,
	sender_key bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_app_state_sync_keys (
	jid         TEXT,
	key_id      bytea,
	key_data    bytea  NOT NULL,
	timestamp   BIGINT NOT NULL,
	fingerprint bytea  NOT NULL,

	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_app_state_version (
	jid     TEXT,
	name    TEXT,
	version BIGINT NOT NULL,
	hash    bytea  NOT NULL CHECK ( length(hash) = 128 ),

	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_app_state_mutation_macs (
	jid       TEXT,
	name      TEXT,
	version   BIGINT,
	index_mac bytea          CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),

	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES kestrel_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_contacts (
	our_jid        TEXT,
	their_jid      TEXT,
	first_name     TEXT,
	full_name      TEXT,
	push_name      TEXT,
	business_name  TEXT,
	redacted_phone TEXT,

	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_chat_settings (
	our_jid             TEXT,
	chat_jid            TEXT,
	muted_until         BIGINT  NOT NULL DEFAULT 0,
	pinned              BOOLEAN NOT NULL DEFAULT false,
	archived            BOOLEAN NOT NULL DEFAULT false,
	wasa_root_secret_id TEXT    NOT NULL DEFAULT '',

	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_message_secrets (
	our_jid    TEXT,
	chat_jid   TEXT,
	sender_jid TEXT,
	message_id TEXT,
	key        bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_privacy_tokens (
	our_jid          TEXT,
	their_jid        TEXT,
	token            bytea  NOT NULL,
	timestamp        BIGINT NOT NULL,
	sender_timestamp BIGINT,

	PRIMARY KEY (our_jid, their_jid)
);

CREATE INDEX idx_kestrel_privacy_tokens_our_jid_timestamp ON kestrel_privacy_tokens (our_jid, timestamp);

CREATE TABLE kestrel_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,

	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);

CREATE TABLE kestrel_event_buffer (
	our_jid          TEXT   NOT NULL,
	ciphertext_hash  bytea  NOT NULL CHECK ( length(ciphertext_hash) = 32 ),
	plaintext        bytea,
	server_timestamp BIGINT NOT NULL,
	insert_timestamp BIGINT NOT NULL,

	PRIMARY KEY (our_jid, ciphertext_hash),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE kestrel_retry_buffer (
	our_jid    TEXT   NOT NULL,
	chat_jid   TEXT   NOT NULL,
	message_id TEXT   NOT NULL,
	format     TEXT   NOT NULL,
	plaintext  bytea  NOT NULL,
	timestamp  BIGINT NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX kestrel_retry_buffer_timestamp_idx ON kestrel_retry_buffer (our_jid, timestamp);
)";

// The short header form means a source of 3 - 1 = 2, so this runs on a database at version 2. No
// text starts from version 1.
constexpr std::string_view kV3 = R"(-- v3: Add message secrets table
CREATE TABLE kestrel_message_secrets (
	our_jid    TEXT,
	chat_jid   TEXT,
	sender_jid TEXT,
	message_id TEXT,
	key        bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// A step text holds the schema as it was at its own version, which is why sender_timestamp is
// absent here and arrives with kV12. Editing an old step has no effect on databases that have
// already passed it.
constexpr std::string_view kV4 = R"(-- v4: Add privacy tokens table
CREATE TABLE kestrel_privacy_tokens (
	our_jid   TEXT,
	their_jid TEXT,
	token     bytea  NOT NULL,
	timestamp BIGINT NOT NULL,

	PRIMARY KEY (our_jid, their_jid)
);
)";

// Only kestrel_device is written. Tables that refer to its jid with ON UPDATE CASCADE, such as
// kestrel_message_secrets, follow by themselves where foreign keys are enforced. REPLACE removes
// the text '.0' wherever it occurs, so 'a.0:5' becomes 'a:5'.
constexpr std::string_view kV5 = R"(-- v5: Update account JID format
UPDATE kestrel_device SET jid=REPLACE(jid, '.0', '');
)";

constexpr std::string_view kV6 = R"(-- v6: Add facebook_uuid column to device table
ALTER TABLE kestrel_device ADD COLUMN facebook_uuid uuid;
)";

// Version 7 with compat 6: a program whose newest step is v6 still accepts this database, because
// 6 > 6 is false and its upgrade loop has nothing to run. The new column is nullable, so inserts
// that don't mention it keep working.
constexpr std::string_view kV7 = R"(-- v7 (compatible with v6+): Add lid column to device table
ALTER TABLE kestrel_device ADD COLUMN lid TEXT;
)";

// Without a compatibility clause compat equals the version, so this step raises the floor to 8 and
// a program that knows only v7 refuses the database. The primary key on lid and UNIQUE on pn
// together keep the mapping one to one in both directions.
constexpr std::string_view kV8 = R"(-- v8: Add tables for LID<->JID mapping
CREATE TABLE kestrel_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
)";

// The key is the account plus a 32-byte hash, so one account can hold a given ciphertext hash only
// once. plaintext may be null, so a row can exist without its content.
constexpr std::string_view kV9 = R"(-- v9 (compatible with v8+): Add decrypted event buffer
CREATE TABLE kestrel_event_buffer (
	our_jid          TEXT   NOT NULL,
	ciphertext_hash  bytea  NOT NULL CHECK ( length(ciphertext_hash) = 32 ),
	plaintext        bytea,
	server_timestamp BIGINT NOT NULL,
	insert_timestamp BIGINT NOT NULL,

	PRIMARY KEY (our_jid, ciphertext_hash),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// Adding a NOT NULL column to a table that already has rows needs a default; existing devices get
// 0.
constexpr std::string_view kV10 = R"(-- v10 (compatible with v8+): Add lid migration timestamp to device table
ALTER TABLE kestrel_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0;
)";

// Nullable and without a default, so contacts stored before this step simply hold null here.
constexpr std::string_view kV11 = R"(-- v11 (compatible with v8+): Store redacted phone number for LID members in groups
ALTER TABLE kestrel_contacts ADD COLUMN redacted_phone TEXT;
)";

// Two statements in one text, which is why steps go through ExecScript. The index begins with
// our_jid, so a search by account and age can use it as one range. Tokens stored earlier have a
// null sender_timestamp.
constexpr std::string_view kV12 =
    R"(-- v12 (compatible with v8+): Add sender timestamp and prune index for privacy tokens
ALTER TABLE kestrel_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_kestrel_privacy_tokens_our_jid_timestamp ON kestrel_privacy_tokens (our_jid, timestamp);
)";

// The primary key allows one buffered row for each account, chat and message id. The index serves
// lookups by account and age, which that key cannot order.
constexpr std::string_view kV13 =
    R"(-- v13 (compatible with v8+): Add buffer for outgoing events to accept retry receipts
CREATE TABLE kestrel_retry_buffer (
	our_jid    TEXT   NOT NULL,
	chat_jid   TEXT   NOT NULL,
	message_id TEXT   NOT NULL,
	format     TEXT   NOT NULL,
	plaintext  bytea  NOT NULL,
	timestamp  BIGINT NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX kestrel_retry_buffer_timestamp_idx ON kestrel_retry_buffer (our_jid, timestamp);
)";

// our_jid alone is the primary key, so an account has at most one salt, and deleting its device
// row removes it by cascade.
constexpr std::string_view kV14 = R"(-- v14 (compatible with v8+): Add NCT salt table for cstoken derivation
CREATE TABLE kestrel_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,

	FOREIGN KEY (our_jid) REFERENCES kestrel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

constexpr std::string_view kV15 = R"(-- v15 (compatible with v8+): Add companion meta nonce column to device table
ALTER TABLE kestrel_device ADD COLUMN companion_meta_nonce TEXT NOT NULL DEFAULT '';
)";

// The last step must end at kLatestSchemaVersion, since a text whose source version lies outside
// the table is dropped. A further step needs that constant raised, an entry in kSteps and the same
// change in kV0ToV16.
constexpr std::string_view kV16 = R"(-- v16 (compatible with v8+): Remember the active WASA root secret per bot
ALTER TABLE kestrel_chat_settings ADD COLUMN wasa_root_secret_id TEXT NOT NULL DEFAULT '';
)";

// The order here is only for reading, because BuildTable places each text by its header. A text
// missing from this list leaves its slot empty, and RunUpgrades walks past empty slots without an
// error.
constexpr std::string_view kSteps[] = {kV0ToV16, kV3,  kV4,  kV5,  kV6,  kV7,  kV8, kV9,
                                       kV10,     kV11, kV12, kV13, kV14, kV15, kV16};

// Slot i holds the step that starts from version i. With a latest version of 16 the slots run from
// 0 to 15, and the table size doubles as the latest version in RunUpgrades.
std::vector<std::optional<UpgradeStep>> BuildTable() {
  std::vector<std::optional<UpgradeStep>> table(kLatestSchemaVersion);
  for (auto text : kSteps) {
    auto step = ParseUpgradeStep(text);
    // The texts are compiled in; a bad header is a programming error caught by the tests.
    if (!step || step->from < 0 || step->from >= kLatestSchemaVersion) continue;
    // kV0ToV16 lands in slot 0, kV3 in slot 2 and kV16 in slot 15. If two texts had the same
    // source version, the later one in kSteps would replace the earlier.
    table[step->from] = std::move(*step);
  }
  return table;
}

// False covers two cases, a table without the column and no table at all; EnsureVersionTable asks
// TableExists to tell them apart.
Result<bool> HasCompatColumn(const Context& ctx, Database& db, std::string_view table) {
  // PostgreSQL looks only in the current schema, so a table of the same name in another schema
  // doesn't count. SQLite exposes its column list as a table-valued function, which lets the table
  // name be bound as a parameter.
  std::string q = db.Dialect() == Dialect::kPostgres
                      ? "SELECT EXISTS(SELECT 1 FROM information_schema.columns "
                        "WHERE table_schema=current_schema() AND table_name=$1 AND column_name=$2)"
                      : "SELECT EXISTS(SELECT 1 FROM pragma_table_info($1) WHERE name=$2)";
  // SELECT EXISTS yields one row whatever the answer, so an error here is a real failure and not a
  // "no".
  auto row = db.QueryRow(ctx, q, {std::string(table), "compat"});
  if (!row) return Fail(row.error());
  bool exists = false;
  if (auto st = row->Scan(exists); !st) return Fail(st.error());
  return exists;
}

Result<bool> TableExists(const Context& ctx, Database& db, std::string_view table) {
  std::string q = db.Dialect() == Dialect::kPostgres
                      ? "SELECT EXISTS(SELECT 1 FROM information_schema.tables "
                        "WHERE table_schema=current_schema() AND table_name=$1)"
                      : "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)";
  auto row = db.QueryRow(ctx, q, {std::string(table)});
  if (!row) return Fail(row.error());
  bool exists = false;
  if (auto st = row->Scan(exists); !st) return Fail(st.error());
  return exists;
}

// Leaves a table with both columns, whichever state it finds. The compat check comes first because
// an up-to-date database then costs a single query. An old table gets the column with nulls, and a
// new table stays empty; ReadVersion handles both.
Status EnsureVersionTable(const Context& ctx, Database& db, std::string_view table) {
  auto has_compat = HasCompatColumn(ctx, db, table);
  if (!has_compat) return Fail(Errorf("failed to check if version table is up to date: %w", has_compat.error()));
  if (*has_compat) return Ok();
  auto exists = TableExists(ctx, db, table);
  if (!exists) return Fail(Errorf("failed to check if version table exists: %w", exists.error()));
  if (*exists) {
    // A table name can't be a bound parameter in DDL, so it is formatted into the text and
    // version_table has to be a valid SQL identifier.
    if (auto r = db.Exec(ctx, Sprintf("ALTER TABLE %s ADD COLUMN compat INTEGER", table)); !r) {
      return Fail(Errorf("failed to add compat column to version table: %w", r.error()));
    }
    return Ok();
  }
  if (auto r = db.Exec(ctx, Sprintf("CREATE TABLE %s (version INTEGER, compat INTEGER)", table)); !r) {
    return Fail(Errorf("failed to create version table: %w", r.error()));
  }
  return Ok();
}

// Returns version and compat as a pair, with (0, 0) standing for a database that has no version
// row yet.
Result<std::pair<int, int>> ReadVersion(const Context& ctx, Database& db, std::string_view table) {
  auto row = db.QueryRow(ctx, Sprintf("SELECT version, compat FROM %s LIMIT 1", table));
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return std::pair<int, int>(0, 0);
    return Fail(row.error());
  }
  // Both columns are declared without NOT NULL, so they are read as optionals and null counts as
  // 0.
  std::optional<int> version, compat;
  if (auto st = row->Scan(version, compat); !st) return Fail(st.error());
  int v = version.value_or(0);
  int c = compat.value_or(0);
  // A row from before the compat column promises nothing about older programs, so it is compatible
  // only with its own version: (7, null) becomes (7, 7).
  if (c == 0) c = v;
  return std::pair<int, int>(v, c);
}

}  // namespace

namespace {

// A small cursor over the header line.
struct HeaderReader {
  // The unread rest of the line. It is a view, so the text given to ParseUpgradeStep must stay
  // alive while the reader is used.
  std::string_view s;
  // Consumes the literal only on a match, so a caller can try an optional part and carry on from
  // the same place if it is absent.
  bool Literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Accepts one to nine digits. Nine keep the value at or below 999999999, which fits an int, so
  // std::stoi can't overflow.
  std::optional<int> Number() {
    size_t n = 0;
    while (n < s.size() && n < 9 && s[n] >= '0' && s[n] <= '9') n++;
    // A tenth digit makes the number invalid instead of leaving it for the next literal. Nothing
    // is consumed on failure.
    if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
    int v = std::stoi(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    return v;
  }
};

}  // namespace

// Matches "^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$".
Result<UpgradeStep> ParseUpgradeStep(std::string_view text) {
  const Error bad = Error::New("upgrade file doesn't start with a valid header");
  auto nl = text.find('\n');
  // Without a newline nl is npos, and substr then takes the whole text as the header.
  HeaderReader r{text.substr(0, nl)};
  if (!r.Literal("-- v")) return Fail(bad);
  auto first = r.Number();
  if (!first) return Fail(bad);
  UpgradeStep step;
  if (r.Literal(" -> v")) {
    auto to = r.Number();
    if (!to) return Fail(bad);
    step.from = *first;
    step.to = *to;
  } else {
    // "-- v7: ..." gives to = 7 and from = 6. Only the arrow form can jump several versions.
    step.to = *first;
    step.from = step.to - 1;
  }
  step.compat = step.to;
  // Once the opening of the clause has matched, it must be complete; a damaged one fails the parse
  // and doesn't become part of the description.
  if (r.Literal(" (compatible with v")) {
    auto compat = r.Number();
    if (!compat || !r.Literal("+)")) return Fail(bad);
    step.compat = *compat;
  }
  if (!r.Literal(": ") || r.s.empty()) return Fail(bad);
  step.description = std::string(r.s);
  // The header stays in the SQL, where the leading "--" makes it a comment.
  step.sql = std::string(text);
  return step;
}

// The table is built on the first call. Initialisation of a local static is thread-safe, and the
// reference stays valid for later calls.
const std::vector<std::optional<UpgradeStep>>& UpgradeTable() {
  static const std::vector<std::optional<UpgradeStep>> table = BuildTable();
  return table;
}

std::string_view LatestSchema() { return kV0ToV16; }

namespace {

// Accounts of one server may log in at the same moment on a new database.
// On PostgreSQL every part of the upgrade runs in a transaction that first
// takes this lock, which ends with the transaction (so that nothing of it
// stays on a connection a pooler hands to the next client); the version is
// read again under it, and a step another account ran meanwhile is not run
// twice.
constexpr std::string_view kUpgradeLock = "SELECT pg_advisory_xact_lock(7802251474630012160)";

// fn must pass on the context it is given, since on PostgreSQL that is the one belonging to the
// transaction holding the lock. With the other dialect fn runs directly, with no transaction
// opened here.
Status Locked(const Context& ctx, Database& db, const std::function<Status(const Context&)>& fn) {
  if (db.Dialect() != Dialect::kPostgres) return fn(ctx);
  return db.DoTxn(ctx, [&](const Context& tx) -> Status {
    // The lock call waits until another holder's transaction ends, so it has to come before fn
    // reads anything.
    if (auto r = db.Exec(tx, kUpgradeLock); !r) return Fail(Errorf("failed to lock the database for upgrading: %w", r.error()));
    return fn(tx);
  });
}

}  // namespace

// Each step commits by itself. If one fails, the earlier ones stay and the next call resumes from
// the version they stored.
Status RunUpgrades(const Context& ctx, Database& db, std::string_view version_table, Logger& log) {
  int version = 0, compat = 0;
  auto st = Locked(ctx, db, [&](const Context& tx) -> Status {
    if (auto s = EnsureVersionTable(tx, db, version_table); !s) return s;
    auto current = ReadVersion(tx, db, version_table);
    if (!current) return Fail(current.error());
    std::tie(version, compat) = *current;
    return Ok();
  });
  if (!st) return st;
  const auto& table = UpgradeTable();
  const int latest = static_cast<int>(table.size());
  // The test uses compat and not version. A database at v20 with compat 8 passes, since 8 > 16 is
  // false, and the loop below then does nothing; one with compat 17 is refused.
  if (compat > latest) {
    return Fail(Errorf("%w: currently on v%d (compatible down to v%d), latest known: v%d",
                       kErrUnsupportedDatabaseVersion, version, compat, latest));
  }
  // What the table says; version runs ahead of it over numbers that have no step.
  int stored = version;
  while (version < latest) {
    const auto& step = table[version];
    // From stored version 1, slot 1 is empty, so version moves to 2 while stored stays 1.
    if (!step) {
      version++;
      continue;
    }
    int now_at = version;
    auto run = db.DoTxn(ctx, [&](const Context& tx) -> Status {
      if (db.Dialect() == Dialect::kPostgres) {
        if (auto r = db.Exec(tx, kUpgradeLock); !r) return Fail(r.error());
        auto current = ReadVersion(tx, db, version_table);
        if (!current) return Fail(current.error());
        // Compared with stored, not version, because the two differ after a gap. With stored 1 and
        // version 2, a row still saying 1 means the step is due; a row saying 3 means another
        // caller ran it, and the loop goes on from slot 3.
        if (current->first != stored) {
          now_at = current->first;
          return Ok();
        }
      }
      log.Infof("Upgrading database from v%d to v%d: %s", version, step->to, step->description);
      if (auto s = db.ExecScript(tx, step->sql); !s) return s;
      // Delete and insert keep the table at one row, which the LIMIT 1 in ReadVersion relies on.
      // Sharing the transaction with the script means the schema and its number change together or
      // not at all.
      if (auto r = db.Exec(tx, Sprintf("DELETE FROM %s", version_table)); !r) return Fail(r.error());
      if (auto r = db.Exec(tx, Sprintf("INSERT INTO %s (version, compat) VALUES ($1, $2)", version_table),
                           {step->to, step->compat});
          !r) {
        return Fail(r.error());
      }
      now_at = step->to;
      return Ok();
    });
    if (!run) return Fail(Errorf("failed to run upgrade v%d->v%d: %w", version, step->to, run.error()));
    // Assigned only after the transaction succeeded. The jump can exceed one: slot 0 takes a new
    // database from 0 to 16 and ends the loop.
    version = stored = now_at;
  }
  return Ok();
}

}  // namespace kestrel::store
