// A stand-in for the host layer in session tests: it keeps every record handed to the bridge and serves account
// settings from a table.
#pragma once

#include <cstdint>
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
};

class FakeHost {
 public:
  static FakeHost& Get();

  // Forgets all records, settings and accounts.
  void Reset();
  void AddAccount(PurpleAccount* account);
  void RemoveAccount(PurpleAccount* account);
  void SetSetting(PurpleAccount* account, const std::string& key, std::variant<int, bool, std::string> value);

  std::vector<Record> Records() const;
  // Records of one type, in arrival order.
  std::vector<Record> Records(int msgtype) const;
  // Texts of the "log" records.
  std::vector<std::string> LogLines() const;

  // Called by the C functions below.
  void Push(const lark_message& message);
  bool Exists(PurpleAccount* account) const;
  std::optional<std::variant<int, bool, std::string>> Setting(PurpleAccount* account, const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::vector<PurpleAccount*> accounts_;
  std::map<std::pair<PurpleAccount*, std::string>, std::variant<int, bool, std::string>> settings_;
};

// Distinct fake account handles; never dereferenced.
PurpleAccount* FakeAccount(int n);

}  // namespace kestrel::session::testing
