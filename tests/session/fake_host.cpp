/*
 * Plays the messenger host for the tests: the C functions at the end forward to a single FakeHost,
 * which stores what is pushed and answers from what a test has set up. Messages enter through
 * lark_process_message_bridge and Push, become Records, and wake tests blocked in WaitUntil.
 * Accounts, settings, aliases, images and records share one mutex. An account must be added before
 * the int, bool and string getters see its settings.
 */
#include "fake_host.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "session/lark_options.h"

namespace kestrel::session::testing {

FakeHost& FakeHost::Get() {
  static auto* host = new FakeHost();  // records may still arrive from tasks during exit
  return *host;
}

// The one host serves the whole process, so whatever is not cleared here would carry over into the
// next test.
void FakeHost::Reset() {
  std::lock_guard lock(mu_);
  records_.clear();
  accounts_.clear();
  settings_.clear();
  aliases_.clear();
  images_.clear();
  min_log_level_ = 1;
}

void FakeHost::AddImage(int id, Bytes bytes) {
  std::lock_guard lock(mu_);
  images_[id] = std::move(bytes);
}

std::optional<Bytes> FakeHost::Image(int id) const {
  std::lock_guard lock(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

// The level is atomic and used here without mu_, so a log check never waits for the records. The
// minimum itself is enabled: with 1 set, level 1 passes and 0 does not.
void FakeHost::SetMinLogLevel(int level) { min_log_level_ = level; }
bool FakeHost::LogEnabled(int level) const { return level >= min_log_level_.load(); }

void FakeHost::AddAccount(PurpleAccount* account) {
  std::lock_guard lock(mu_);
  accounts_.push_back(account);
}

// Drops every entry for the account, even if it was added twice. Its settings and aliases stay and
// apply again if it is added back.
void FakeHost::RemoveAccount(PurpleAccount* account) {
  std::lock_guard lock(mu_);
  std::erase(accounts_, account);
}

void FakeHost::SetSetting(PurpleAccount* account, const std::string& key, std::variant<int, bool, std::string> value) {
  std::lock_guard lock(mu_);
  settings_[{account, key}] = std::move(value);
}

void FakeHost::SetAlias(PurpleAccount* account, const std::string& who, const std::string& alias) {
  std::lock_guard lock(mu_);
  aliases_[{account, who}] = alias;
}

std::optional<std::string> FakeHost::Alias(PurpleAccount* account, const std::string& who) const {
  std::lock_guard lock(mu_);
  const auto it = aliases_.find({account, who});
  if (it == aliases_.end()) return std::nullopt;
  return it->second;
}

std::vector<Record> FakeHost::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Filters the copy that Records() returns; that call takes the lock, so none is taken here.
std::vector<Record> FakeHost::Records(int msgtype) const {
  std::vector<Record> out;
  for (auto& r : Records()) {
    if (r.msgtype == msgtype) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeHost::LogLines() const {
  std::vector<std::string> out;
  // A log record without text becomes an empty line, so the list keeps one entry per record.
  for (auto& r : Records(LARK_MESSAGE_LOG)) out.push_back(r.text.value_or(""));
  return out;
}

namespace {

// Takes ownership: copies the string and releases it with g_free, so it must come from GLib's
// allocator. Null stays distinct from an empty string.
std::optional<std::string> Take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  g_free(text);
  return copy;
}

}  // namespace

// Consumes the message: its strings, participants and blob are freed here, so the caller must not
// touch them afterwards. The copying happens before the lock is taken, which keeps the locked part
// short.
void FakeHost::Push(const lark_message& m) {
  Record r;
  r.account = m.account;
  r.msgtype = m.msgtype;
  r.subtype = m.subtype;
  r.remoteJid = Take(m.remoteJid);
  r.senderJid = Take(m.senderJid);
  r.messageId = Take(m.messageId);
  r.text = Take(m.text);
  r.pairing_code = Take(m.pairing_code);
  r.pairing_qrdata = Take(m.pairing_qrdata);
  r.pairing_qrterminal = Take(m.pairing_qrterminal);
  r.name = Take(m.name);
  r.filename = Take(m.filename);
  r.extension = Take(m.extension);
  r.mimetype = Take(m.mimetype);
  r.hash_hex = Take(m.hash_hex);
  r.filesize = m.filesize;
  r.download_handle = m.download_handle;
  // Freed without being recorded; g_strfreev accepts null.
  g_strfreev(m.participants);
  if (m.blob != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(m.blob);
    r.blob.assign(bytes, bytes + m.blobsize);
    g_free(m.blob);
  }
  // Kept even when blob is null, so a record can carry a size without bytes.
  r.blobsize = m.blobsize;
  r.timestamp = m.timestamp;
  r.isGroup = m.isGroup != 0;
  r.isOutgoing = m.isOutgoing != 0;
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
  arrived_.notify_all();
}

// Tests done on the records already there before sleeping, then after each arrival, and returns
// its last result when the limit passes. done runs with mu_ held, so it should judge by the vector
// it is given and not call back into the host.
bool FakeHost::WaitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return done(records_); });
}

// Satisfied by at least count records, including those that arrived before the call.
bool FakeHost::WaitForRecords(int msgtype, size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&](const std::vector<Record>& records) {
        size_t n = 0;
        for (const auto& r : records) n += r.msgtype == msgtype;
        return n >= count;
      },
      limit);
}

bool FakeHost::Exists(PurpleAccount* account) const {
  std::lock_guard lock(mu_);
  return std::find(accounts_.begin(), accounts_.end(), account) != accounts_.end();
}

std::optional<std::variant<int, bool, std::string>> FakeHost::Setting(PurpleAccount* account,
                                                                      const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = settings_.find({account, key});
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

// Hands out addresses inside a static array as account handles; nothing here looks behind them.
// Numbers 0 to 15 give distinct handles, and 16 gives the same one as 0.
PurpleAccount* FakeAccount(int n) {
  static char accounts[16];
  return reinterpret_cast<PurpleAccount*>(&accounts[n % 16]);
}

}  // namespace kestrel::session::testing

using kestrel::session::testing::FakeHost;

extern "C" {

const char LARK_DATABASE_ADDRESS_OPTION[] = "database-address";
const char LARK_DATABASE_ADDRESS_DEFAULT[] =
    "file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";
const char LARK_DEVICE_NAME_OPTION[] = "device-name";
const char LARK_MESSAGE_CACHE_SIZE_OPTION[] = "message-cache-size";
const char LARK_QRCODE_SIZE_OPTION[] = "qrcode-size";
const char LARK_FAKE_ONLINE_OPTION[] = "fake-online";
const char LARK_FETCH_CONTACTS_AFTER_LINKING_OPTION[] = "fetch-contacts-after-linking";
const char LARK_IGNORE_NEWSLETTERS_OPTION[] = "ignore-newsletters";
const char LARK_IGNORE_STATUS_BROADCAST_OPTION[] = "ignore-status-broadcast";
const char LARK_ICONS_OPTION[] = "get-icons";
const char LARK_ICONS_CHOICE_NO[] = "no";
const char LARK_ICONS_CHOICE_PREVIEW[] = "preview";
const char LARK_CREDENTIALS_KEY[] = "credentials";

void lark_process_message_bridge(struct lark_message message) { FakeHost::Get().Push(message); }

int lark_log_enabled(int level) { return FakeHost::Get().LogEnabled(level) ? 1 : 0; }

int lark_account_exists(PurpleAccount* account) { return FakeHost::Get().Exists(account) ? 1 : 0; }

char* lark_blist_get_alias(PurpleAccount*, const char*) { return nullptr; }

// An unknown id gives null and size 0. The result is a malloc copy, independent of the stored
// image, so a later Reset does not affect it.
void* lark_image_store_copy(int id, uint64_t* size) {
  auto image = FakeHost::Get().Image(id);
  *size = image ? image->size() : 0;
  if (!image) return nullptr;
  // malloc(0) may return null, which would look like an unknown id, so an empty image gets one
  // byte while size stays 0.
  void* copy = std::malloc(image->empty() ? 1 : image->size());
  if (!image->empty()) std::memcpy(copy, image->data(), image->size());
  return copy;
}

// The fallback covers three cases: an account that is not registered, a key that is not set, and a
// value stored as another type, such as a bool.
int purple_get_int(PurpleAccount* account, const char* key, int fallback) {
  if (!FakeHost::Get().Exists(account)) return fallback;
  auto v = FakeHost::Get().Setting(account, key);
  if (v && std::holds_alternative<int>(*v)) return std::get<int>(*v);
  return fallback;
}

int purple_get_bool(PurpleAccount* account, const char* key, int fallback) {
  if (!FakeHost::Get().Exists(account)) return fallback;
  auto v = FakeHost::Get().Setting(account, key);
  if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v) ? 1 : 0;
  return fallback;
}

// Returns a fresh strdup copy even for the fallback, so the caller releases each result the same
// way. Null comes back only when nothing usable is stored and the fallback is null.
char* purple_get_string(PurpleAccount* account, const char* key, const char* fallback) {
  auto v = FakeHost::Get().Exists(account) ? FakeHost::Get().Setting(account, key) : std::nullopt;
  if (v && std::holds_alternative<std::string>(*v)) return strdup(std::get<std::string>(*v).c_str());
  return fallback != nullptr ? strdup(fallback) : nullptr;
}

// Without a stored alias the answer is who itself, so who must not be null. Unlike the setting
// getters, this does not ask whether the account is registered.
char* purple_get_alias(PurpleAccount* account, const char* who) {
  const auto alias = FakeHost::Get().Alias(account, who);
  return strdup(alias ? alias->c_str() : who);
}

// A name stored under the key wins; otherwise the test default applies, also for an unregistered
// account, so the result is not null for want of a setting.
char* purple_get_device_name(PurpleAccount* account) {
  return purple_get_string(account, "device-name", "purple-kestrel on test");
}

}  // extern "C"
