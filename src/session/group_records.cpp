/*
 * Fills a lark_message for a group and hands it to the host bridge. The record starts zeroed, so a
 * field that is not set reaches the host as null or 0, and the optional parts rely on this.
 */
#include "session/group_records.h"

#include <cstdlib>
#include <new>

#include "session/record_senders.h"

namespace kestrel::session {

void purple_update_group(PurpleAccount* account, std::string_view jid, std::string_view name,
                         const std::vector<std::string>& participants) {
  lark_message message{};
  message.account = account;
  message.msgtype = LARK_MESSAGE_GROUP;
  // An empty jid leaves remoteJid, name and participants null. A group without members still gets
  // an array, holding just the terminator.
  if (!jid.empty()) {
    message.remoteJid = CopyText(jid);
    message.name = CopyText(name);
    // A null-terminated array the host frees with g_strfreev.
    auto** list = static_cast<char**>(std::calloc(participants.size() + 1, sizeof(char*)));
    if (list == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < participants.size(); ++i) list[i] = CopyText(participants[i]);
    message.participants = list;
  }
  lark_process_message_bridge(message);
}

void purple_display_group_system_message(PurpleAccount* account, std::string_view group, std::string_view sender,
                                         int64_t timestamp, std::string_view text) {
  lark_message message{};
  message.account = account;
  message.msgtype = LARK_MESSAGE_SYSTEM;
  message.remoteJid = CopyText(group);
  // Without a sender, senderJid stays null instead of pointing to an empty text.
  if (!sender.empty()) message.senderJid = CopyText(sender);
  message.isGroup = 1;
  message.timestamp = timestamp;
  message.text = CopyText(text);
  lark_process_message_bridge(message);
}

}  // namespace kestrel::session
