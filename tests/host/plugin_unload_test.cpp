// Unloading the plugin disconnects every signal it connected.
#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

class HostPluginUnloadTest : public HostLayerTest {
 protected:
  // Lets the user "see" a conversation that had unseen lines: the read-receipt hook's trigger.
  static void SeeConversation(PurpleConversation* conv) {
    purple_conversation_set_data(conv, "unseen-count", GINT_TO_POINTER(2));
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_UNSEEN);
    purple_conversation_set_data(conv, "unseen-count", GINT_TO_POINTER(0));
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_UNSEEN);
  }
};

TEST_F(HostPluginUnloadTest, UnloadRemovesTheReadReceiptHook) {
  PurpleAccount* account = Login();
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, "491709876543@s.whatsapp.net");
  SeeConversation(conv);
  ASSERT_EQ(Recorder().Calls("mark_read_conversation").size(), 1u);
  EXPECT_EQ(Recorder().Calls("mark_read_conversation")[0].texts[0],
            std::optional<std::string>("491709876543@s.whatsapp.net"));
  purple_account_disconnect(account);
  SeeConversation(conv);  // the conversation outlives the connection, and so does the hook
  ASSERT_EQ(Recorder().Calls("mark_read_conversation").size(), 2u);

  ASSERT_TRUE(purple_plugin_unload(host_->plugin()));
  SeeConversation(conv);
  EXPECT_EQ(Recorder().Calls("mark_read_conversation").size(), 2u);
  purple_conversation_destroy(conv);
}

}  // namespace
}  // namespace kestrel::testing
