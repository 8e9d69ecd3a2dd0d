#include "host/settings_snapshot.h"

#include <glib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "host/account_options.h"
#include "host/callback_guard.h"
#include "session/lark_message.h"

namespace kestrel::host {
namespace {

using Value = std::variant<int, bool, std::string>;

struct AccountSnapshot {
  std::unordered_map<std::string, Value> settings;
  std::unordered_map<std::string, std::string> aliases;  // by lower-cased buddy name
};

struct Snapshots {
  std::mutex mutex;
  std::unordered_map<PurpleAccount*, AccountSnapshot> accounts;
};

Snapshots& State() {
  static auto* state = new Snapshots();  // never destroyed: session threads may still read during exit
  return *state;
}

struct ExtraSetting {
  const char* key;
  OptionKind kind;
};
constexpr ExtraSetting kExtraSettings[] = {{LARK_CREDENTIALS_KEY, OptionKind::kText},
                                           {LARK_PRESENCE_OVERRIDE_KEY, OptionKind::kText}};

std::string LowerAscii(const char* text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Reads a setting only when the account stores it: two different fallbacks tell a stored value from an absent one.
void ReadSetting(PurpleAccount* account, const char* key, OptionKind kind,
                 std::unordered_map<std::string, Value>& out) {
  switch (kind) {
    case OptionKind::kText:
    case OptionKind::kList: {
      static const char kAbsent[] = "";
      const char* value = purple_account_get_string(account, key, kAbsent);
      if (value != kAbsent && value != nullptr) out.emplace(key, std::string(value));
      return;
    }
    case OptionKind::kInteger: {
      int low = purple_account_get_int(account, key, 0);
      int high = purple_account_get_int(account, key, 1);
      if (low == high) out.emplace(key, low);
      return;
    }
    case OptionKind::kBoolean: {
      gboolean low = purple_account_get_bool(account, key, FALSE);
      gboolean high = purple_account_get_bool(account, key, TRUE);
      if (low == high) out.emplace(key, low != FALSE);
      return;
    }
  }
}

std::unordered_map<std::string, Value> ReadSettings(PurpleAccount* account) {
  std::unordered_map<std::string, Value> settings;
  for (const OptionSpec& spec : AccountOptions()) ReadSetting(account, spec.key, spec.kind, settings);
  for (const ExtraSetting& extra : kExtraSettings) ReadSetting(account, extra.key, extra.kind, settings);
  return settings;
}

std::unordered_map<std::string, std::string> ReadAliases(PurpleAccount* account) {
  std::unordered_map<std::string, std::string> aliases;
  GSList* buddies = purple_find_buddies(account, nullptr);
  for (GSList* it = buddies; it != nullptr; it = it->next) {
    auto* buddy = static_cast<PurpleBuddy*>(it->data);
    const char* alias = purple_buddy_get_alias(buddy);
    if (alias != nullptr) aliases[LowerAscii(purple_buddy_get_name(buddy))] = alias;
  }
  g_slist_free(buddies);
  return aliases;
}

void UpdateBuddy(PurpleBuddy* buddy, bool removed) {
  PurpleAccount* account = purple_buddy_get_account(buddy);
  const char* alias = removed ? nullptr : purple_buddy_get_alias(buddy);
  std::string name = LowerAscii(purple_buddy_get_name(buddy));
  std::lock_guard lock(State().mutex);
  auto found = State().accounts.find(account);
  if (found == State().accounts.end()) return;
  if (alias == nullptr) {
    found->second.aliases.erase(name);
  } else {
    found->second.aliases[name] = alias;
  }
}

void OnBuddyAdded(PurpleBuddy* buddy, gpointer) noexcept {
  GuardedVoid("buddy-added", [&] { UpdateBuddy(buddy, false); });
}
void OnBuddyRemoved(PurpleBuddy* buddy, gpointer) noexcept {
  GuardedVoid("buddy-removed", [&] { UpdateBuddy(buddy, true); });
}

void OnNodeAliased(PurpleBlistNode* node, const char*, gpointer) noexcept {
  GuardedVoid("blist-node-aliased", [&] {
    if (PURPLE_BLIST_NODE_IS_BUDDY(node)) {
      UpdateBuddy(PURPLE_BUDDY(node), false);
    } else if (PURPLE_BLIST_NODE_IS_CONTACT(node)) {
      // A contact alias shows through on every buddy of the contact that has no alias of its own.
      for (PurpleBlistNode* child = purple_blist_node_get_first_child(node); child != nullptr;
           child = purple_blist_node_get_sibling_next(child)) {
        if (PURPLE_BLIST_NODE_IS_BUDDY(child)) UpdateBuddy(PURPLE_BUDDY(child), false);
      }
    }
  });
}

template <typename T>
bool Lookup(PurpleAccount* account, const char* key, T& out) {
  if (account == nullptr || key == nullptr) return false;
  std::lock_guard lock(State().mutex);
  auto found = State().accounts.find(account);
  if (found == State().accounts.end()) return false;
  auto setting = found->second.settings.find(key);
  if (setting == found->second.settings.end()) return false;
  const T* value = std::get_if<T>(&setting->second);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

char* CopyText(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// Bit n set: the host writes debug lines of level n (PURPLE_DEBUG_MISC 1 ... PURPLE_DEBUG_ERROR 4). Until the main
// loop has looked, every level counts as written.
std::atomic<unsigned> log_levels{~0u};

}  // namespace

void RefreshLogLevels() {
  // The same test libpurple makes before it formats a line.
  const gboolean always = purple_debug_is_enabled();
  PurpleDebugUiOps* ops = purple_debug_get_ui_ops();
  unsigned levels = 0;
  for (int level = PURPLE_DEBUG_MISC; level <= PURPLE_DEBUG_ERROR; ++level) {
    const bool printed =
        ops != nullptr && ops->print != nullptr &&
        (ops->is_enabled == nullptr || ops->is_enabled(static_cast<PurpleDebugLevel>(level), "kestrel") != FALSE);
    if (always != FALSE || printed) levels |= 1u << level;
  }
  log_levels.store(levels, std::memory_order_relaxed);
}

void SnapshotAccount(PurpleAccount* account) {
  RefreshLogLevels();
  AccountSnapshot snapshot{ReadSettings(account), ReadAliases(account)};
  std::lock_guard lock(State().mutex);
  State().accounts[account] = std::move(snapshot);
}

void RefreshSettings(PurpleAccount* account) {
  auto settings = ReadSettings(account);
  std::lock_guard lock(State().mutex);
  auto found = State().accounts.find(account);
  if (found != State().accounts.end()) found->second.settings = std::move(settings);
}

void ForgetAccount(PurpleAccount* account) {
  std::lock_guard lock(State().mutex);
  State().accounts.erase(account);
}

static bool watching_buddy_list = false;

void ForgetAllAccounts() {
  watching_buddy_list = false;  // unload disconnected the signals; the resident module may load again
  std::lock_guard lock(State().mutex);
  State().accounts.clear();
}

void WatchBuddyList(PurplePlugin* plugin) {
  if (watching_buddy_list) return;
  watching_buddy_list = true;
  void* blist = purple_blist_get_handle();
  purple_signal_connect(blist, "buddy-added", plugin, PURPLE_CALLBACK(OnBuddyAdded), nullptr);
  purple_signal_connect(blist, "buddy-removed", plugin, PURPLE_CALLBACK(OnBuddyRemoved), nullptr);
  purple_signal_connect(blist, "blist-node-aliased", plugin, PURPLE_CALLBACK(OnNodeAliased), nullptr);
}

}  // namespace kestrel::host

using kestrel::host::GuardedAnyThread;
using kestrel::host::State;

extern "C" {

int lark_log_enabled(int level) {
  if (level < PURPLE_DEBUG_MISC || level > PURPLE_DEBUG_ERROR) level = PURPLE_DEBUG_MISC;
  return (kestrel::host::log_levels.load(std::memory_order_relaxed) >> level) & 1u;
}

int lark_account_exists(PurpleAccount* account) {
  return GuardedAnyThread("account check", 0, [&] {
    std::lock_guard lock(State().mutex);
    return State().accounts.count(account) != 0 ? 1 : 0;
  });
}

char* lark_blist_get_alias(PurpleAccount* account, const char* who) {
  if (who == nullptr) return nullptr;
  return GuardedAnyThread("alias lookup", static_cast<char*>(nullptr), [&]() -> char* {
    std::string name = kestrel::host::LowerAscii(who);
    std::lock_guard lock(State().mutex);
    auto found = State().accounts.find(account);
    if (found == State().accounts.end()) return nullptr;
    auto alias = found->second.aliases.find(name);
    return alias == found->second.aliases.end() ? nullptr : strdup(alias->second.c_str());
  });
}

int purple_get_int(PurpleAccount* account, const char* key, int fallback) {
  return GuardedAnyThread("setting reader", fallback, [&] {
    int value = fallback;
    return kestrel::host::Lookup(account, key, value) ? value : fallback;
  });
}

int purple_get_bool(PurpleAccount* account, const char* key, int fallback) {
  return GuardedAnyThread("setting reader", fallback, [&] {
    bool value = false;
    return kestrel::host::Lookup(account, key, value) ? (value ? 1 : 0) : fallback;
  });
}

char* purple_get_string(PurpleAccount* account, const char* key, const char* fallback) {
  return GuardedAnyThread("setting reader", static_cast<char*>(nullptr), [&] {
    std::string value;
    return kestrel::host::Lookup(account, key, value) ? strdup(value.c_str()) : kestrel::host::CopyText(fallback);
  });
}

char* purple_get_alias(PurpleAccount* account, const char* who) {
  char* alias = lark_blist_get_alias(account, who);
  return alias != nullptr ? alias : kestrel::host::CopyText(who);
}

char* purple_get_device_name(PurpleAccount* account) {
  char* fallback = kestrel::host::DefaultDeviceName();
  char* name = purple_get_string(account, LARK_DEVICE_NAME_OPTION, fallback);
  g_free(fallback);
  return name;
}

}  // extern "C"
