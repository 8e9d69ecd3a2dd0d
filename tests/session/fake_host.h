// A stand-in for the host layer in session tests: it keeps every record handed to the bridge and serves account
// settings from a table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "session/lark_message.h"

namespace kestrel::session::testing {

struct Record {
  PurpleAccount* account = nullptr;
  int msgtype = 0;
  int subtype = 0;
  std::optional<std::string> remoteJid, senderJid, messageId, text, pairing_code, pairing_qrdata, pairing_qrterminal,
      name;
  Bytes blob;
  uint64_t blobsize = 0;
  int64_t timestamp = 0;
  bool isGroup = false;
  bool isOutgoing = false;
  // "attachment" records
  std::optional<std::string> filename, extension, mimetype, hash_hex;
  uint64_t filesize = 0;
  uint64_t download_handle = 0;
};

class FakeHost {
 public:
  static FakeHost& Get();

  // Forgets all records, settings and accounts.
  void Reset();
  void AddAccount(PurpleAccount* account);
  void RemoveAccount(PurpleAccount* account);
  void SetSetting(PurpleAccount* account, const std::string& key, std::variant<int, bool, std::string> value);
  // The buddy alias purple_get_alias gives for who; without one it gives who itself.
  void SetAlias(PurpleAccount* account, const std::string& who, const std::string& alias);
  std::optional<std::string> Alias(PurpleAccount* account, const std::string& who) const;
  // The host's debug log writes lines of this level and above (1 misc ... 4 error; 5: none). Reset: every level.
  void SetMinLogLevel(int level);
  bool LogEnabled(int level) const;

  std::vector<Record> Records() const;
  // Records of one type, in arrival order.
  std::vector<Record> Records(int msgtype) const;
  // Waits until done(records) holds, checked whenever a record arrives; false when the limit passed first.
  bool WaitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `count` records of the type have arrived; false when the limit passed first.
  bool WaitForRecords(int msgtype, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Texts of the "log" records.
  std::vector<std::string> LogLines() const;

  // The host's image store.
  void AddImage(int id, Bytes bytes);
  std::optional<Bytes> Image(int id) const;

  // Called by the C functions below.
  void Push(const lark_message& message);
  bool Exists(PurpleAccount* account) const;
  std::optional<std::variant<int, bool, std::string>> Setting(PurpleAccount* account, const std::string& key) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::atomic<int> min_log_level_{1};
  std::vector<Record> records_;
  std::vector<PurpleAccount*> accounts_;
  std::map<std::pair<PurpleAccount*, std::string>, std::variant<int, bool, std::string>> settings_;
  std::map<std::pair<PurpleAccount*, std::string>, std::string> aliases_;
  std::map<int, Bytes> images_;
};

// Distinct fake account handles; never dereferenced.
PurpleAccount* FakeAccount(int n);

}  // namespace kestrel::session::testing
