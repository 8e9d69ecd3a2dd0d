// A linked account in conversation with the simulated contacts, who answer what it sends: Alice writes the text
// back as "echo: TEXT", Bob reacts with "👍", and both answer in their group. What a contact got is read back from
// the simulator, decrypted and field by field.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim_host_test.h"

namespace kestrel::testing {

inline constexpr char kAlice[] = "15550002222@s.whatsapp.net";
inline constexpr char kBob[] = "15550003333@s.whatsapp.net";
inline constexpr char kFriends[] = "120363000000000001@g.us";

class ConversationTest : public SimHostTest {
 protected:
  // With cached_messages, the account starts with that message cache file, as a former session left it.
  void Start(std::map<std::string, Setting> settings = {}, const std::string& cached_messages = "") {
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    settings.emplace("message-cache-size", 100);
    account_ = NewAccount(kUser, std::move(settings));
    if (!cached_messages.empty()) {
      std::ofstream(std::filesystem::path(purple_user_dir()) / (std::string(kUser) + ".json")) << cached_messages;
    }
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  void TearDown() override {
    // Whatever the client sent broke no rule of the service.
    if (account_ != nullptr && !HasFatalFailure()) {
      EXPECT_EQ(Sim("violations").value_or(sim_error_), "");
    }
    SimHostTest::TearDown();
  }

  // The session reads settings from a snapshot that the next record refreshes: a contact's presence brings one.
  void SetEcho(const char* mode) {
    purple_account_set_string(account_, "echo-sent-messages", mode);
    auto presences = [&] {
      size_t n = 0;
      for (const DebugLine& line : host_->DebugLines()) n += line.text.rfind("recieved presence ", 0) == 0;
      return n;
    };
    const size_t before = presences();
    ASSERT_TRUE(Sim(std::string("presence ") + kBob + " available")) << sim_error_;
    ASSERT_TRUE(PumpUntil([&] { return presences() > before; }));
    ASSERT_TRUE(host_->Drain());
  }

  // A console line of the simulator's phone; its answer without the "phone: " prefix.
  std::string Phone(const std::string& line) {
    std::string answer = Sim("phone " + line).value_or("error " + sim_error_);
    if (answer.rfind("phone: ", 0) == 0) answer.erase(0, 7);
    return answer;
  }

  // Waits until the console line answers `want` (for what a contact got, which arrives on the service's threads).
  bool WaitForPhone(const std::string& line, const std::string& want) {
    return PumpUntil([&] { return Phone(line) == want; });
  }

  PurpleConversation* IM(const char* who) {
    PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who, account_);
    return conv != nullptr ? conv : purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, who);
  }

  // Typed into the IM and sent, as the host's conversation window does (it shows the line itself when told to).
  void Type(const char* who, const std::string& text) { purple_conv_im_send(PURPLE_CONV_IM(IM(who)), text.c_str()); }

  PurpleConversation* JoinFriends() {
    GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(components, g_strdup("name"), g_strdup(kFriends));
    serv_join_chat(purple_account_get_connection(account_), components);
    g_hash_table_destroy(components);
    PurpleConversation* chat = nullptr;
    PumpUntil([&] {
      chat = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, kFriends, account_);
      return chat != nullptr;
    });
    return chat;
  }

  // The writes into the conversation whose text is exactly `text`.
  std::vector<ConversationWrite> Lines(const std::string& conversation, const std::string& text) const {
    std::vector<ConversationWrite> out;
    for (const auto& w : host_->WritesTo(conversation)) {
      if (w.message == text) out.push_back(w);
    }
    return out;
  }

  bool WaitForLine(const std::string& conversation, const std::string& text) {
    return PumpUntil([&] { return !Lines(conversation, text).empty(); });
  }

  // The first write into the conversation that contains `part`, after waiting for it.
  std::optional<ConversationWrite> WaitForLineWith(const std::string& conversation, const std::string& part) {
    std::optional<ConversationWrite> found;
    PumpUntil([&] {
      for (const auto& w : host_->WritesTo(conversation)) {
        if (w.message.find(part) != std::string::npos) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  PurpleAccount* account_ = nullptr;
};

}  // namespace kestrel::testing
