// The fixed bot address map. Only the entries known here are listed; further
// pairs are plain data and can be appended to the table.
#include <array>
#include <unordered_map>

#include "protocol/core/types/jid.h"

namespace kestrel::types {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kBotMap = {{
    {"867051314767696", "13135550002"},
    {"1061492271844689", "13135550005"},
    {"491811473512352", "13165550064"},
}};

const std::unordered_map<std::string_view, std::string_view>& BotIndex() {
  static const std::unordered_map<std::string_view, std::string_view> index(kBotMap.begin(), kBotMap.end());
  return index;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsBotPhoneNumber(std::string_view user) {
  if (user.size() == 11 && user.substr(0, 7) == "1313555") return AllDigits(user.substr(7));
  if (user.size() == 11 && user.substr(0, 9) == "131655500") return AllDigits(user.substr(9));
  return false;
}

std::optional<JID> BotJIDToPN(const JID& bot) {
  if (bot.Server != kBotServer) return std::nullopt;
  const auto& index = BotIndex();
  auto it = index.find(bot.User);
  if (it == index.end()) return std::nullopt;
  return JID(std::string(it->second), std::string(kDefaultUserServer));
}

std::span<const std::pair<std::string_view, std::string_view>> BotJIDMapEntries() { return kBotMap; }

}  // namespace kestrel::types
