// Helpers of the conversation, buddy-list and group-chat tests.
#ifndef KESTREL_TESTS_HOST_CONVERSATION_TEST_SUPPORT_H
#define KESTREL_TESTS_HOST_CONVERSATION_TEST_SUPPORT_H

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

#include "host_layer_test.h"

namespace kestrel::testing {

// Gives the conversation tests a fixture that drives the bridge and reads the result back from
// libpurple. A test logs in with Login, feeds records through Dispatch, which returns once they
// have been handled, and then inspects the state with Chat and Users. Answers scripted with
// ScriptParticipants must be set before the step that triggers the query. GLibWarnings works apart
// from the fixture: it takes over GLib's default log handler for as long as it is in scope.
inline constexpr char kPeer[] = "491709876543@s.whatsapp.net";
inline constexpr char kGroup[] = "120363025246125244@g.us";

// Collects GLib warnings and criticals (g_return_if_fail) while it lives.
class GLibWarnings {
 public:
  GLibWarnings() { previous_ = g_log_set_default_handler(&GLibWarnings::Handle, this); }
  ~GLibWarnings() { g_log_set_default_handler(previous_, nullptr); }
  GLibWarnings(const GLibWarnings&) = delete;
  GLibWarnings& operator=(const GLibWarnings&) = delete;

  bool Has(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (const std::string& message : messages_) {
      if (message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Static because GLib takes a plain function pointer; the object travels in the user data. The
  // level is ignored, so any message that reaches the default handler is stored, and none is
  // passed on to the previous handler. A null message becomes an empty string, since a std::string
  // must not be built from null.
  static void Handle(const char*, GLogLevelFlags, const char* message, gpointer self) {
    auto* warnings = static_cast<GLibWarnings*>(self);
    std::lock_guard lock(warnings->mutex_);
    warnings->messages_.emplace_back(message != nullptr ? message : "");
  }

  GLogFunc previous_ = nullptr;
  // GLib calls the handler on whichever thread logs, so messages_ is guarded; mutable lets the
  // const Has take the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class ConversationTest : public HostLayerTest {
 protected:
  // Logs in with the own status available: libpurple's idle and saved-status handling may start the first account
  // of a process as away, and presence subscriptions depend on the own status.
  PurpleAccount* Login(const std::map<std::string, Setting>& settings = {}, const std::string& username = kUser) {
    PurpleAccount* account = HostLayerTest::Login(settings, username);
    if (!purple_status_is_available(purple_account_get_active_status(account))) {
      // The null ends libpurple's variadic list of status attributes.
      purple_account_set_status(account, "available", TRUE, nullptr);
    }
    return account;
  }

  // Sends the record, then waits until the bridge has dispatched it (records are dispatched in order).
  void Dispatch(Record&& record) { Dispatch(record); }
  void Dispatch(Record& record) {
    Send(record);
    // The counter makes each marker unique, so a line logged by an earlier call cannot end the
    // wait. The newline keeps "dispatched 1" from matching inside "dispatched 10".
    std::string marker = "[Test] dispatched " + std::to_string(++markers_) + "\n";
    Send(Record(nullptr, LARK_MESSAGE_LOG).Subtype(1).Text(marker.c_str()));
    ASSERT_TRUE(PumpUntilLogged(marker));
  }

  static PurpleConnection* Connection(PurpleAccount* account) { return purple_account_get_connection(account); }

  static PurpleBuddy* AddBuddy(PurpleAccount* account, const char* who, const char* alias = nullptr) {
    PurpleGroup* group = purple_find_group("Whatsapp");
    if (group == nullptr) {
      group = purple_group_new("Whatsapp");
      purple_blist_add_group(group, nullptr);
    }
    PurpleBuddy* buddy = purple_buddy_new(account, who, alias);
    // From here the buddy list owns the buddy; callers must not free the returned pointer.
    purple_blist_add_buddy(buddy, nullptr, group, nullptr);
    return buddy;
  }

  static PurpleConversation* Chat(PurpleAccount* account, const char* jid) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, jid, account);
  }

  // Copies the names in the order of libpurple's list, which is not the order of joining, so
  // compare them without regard to order.
  static std::vector<std::string> Users(PurpleConversation* conv) {
    std::vector<std::string> names;
    for (GList* it = purple_conv_chat_get_users(purple_conversation_get_chat_data(conv)); it != nullptr;
         it = it->next) {
      names.emplace_back(purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy*>(it->data)));
    }
    return names;
  }

  void ScriptParticipants(const std::vector<std::string>& participants) {
    Recorder().SetAnswer("query_group_participants", SessionAnswer::Texts(participants));
  }

 private:
  int markers_ = 0;
};

}  // namespace kestrel::testing

#endif
