// The room list, filled by the group list that the session sends as "group" records.
#include "host/roomlist.h"

#include "host/connection_data.h"
#include "session/lark_session.h"

namespace {

lark_connection_data* ConnectionData(PurpleConnection* gc) {
  return gc == nullptr ? nullptr : static_cast<lark_connection_data*>(purple_connection_get_protocol_data(gc));
}

}  // namespace

PurpleRoomlist* lark_roomlist_get_list(PurpleConnection* gc) {
  lark_connection_data* wpd = ConnectionData(gc);
  g_return_val_if_fail(wpd != NULL, NULL);
  if (wpd->roomlist != nullptr) {
    purple_debug_info("kestrel", "Already getting roomlist.\n");
    return wpd->roomlist;
  }
  PurpleAccount* account = purple_connection_get_account(gc);
  PurpleRoomlist* roomlist = purple_roomlist_new(account);
  purple_roomlist_set_in_progress(roomlist, TRUE);
  GList* fields =
      g_list_append(nullptr, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING, "Group Name", "topic", FALSE));
  purple_roomlist_set_fields(roomlist, fields);
  wpd->roomlist = roomlist;  // the connection holds the list's first reference until the group list ends
  lark_session_query_groups(account);
  return roomlist;
}

void lark_roomlist_add_room(PurpleConnection* gc, const char* jid, const char* name) {
  lark_connection_data* wpd = ConnectionData(gc);
  if (wpd == nullptr || wpd->roomlist == nullptr || jid == nullptr) return;
  PurpleRoomlistRoom* room = purple_roomlist_room_new(PURPLE_ROOMLIST_ROOMTYPE_ROOM, jid, nullptr);
  purple_roomlist_room_add_field(wpd->roomlist, room, name != nullptr ? name : "");
  purple_roomlist_room_add(wpd->roomlist, room);
}

void lark_roomlist_finish(PurpleConnection* gc) {
  lark_connection_data* wpd = ConnectionData(gc);
  if (wpd == nullptr || wpd->roomlist == nullptr) return;
  PurpleRoomlist* roomlist = wpd->roomlist;
  wpd->roomlist = nullptr;
  purple_roomlist_set_in_progress(roomlist, FALSE);
  purple_roomlist_unref(roomlist);
}
