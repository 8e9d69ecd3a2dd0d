# The session bridge: handlers, login, linking, events and the message cache. The plugin links it in place of the
# placeholder; the host layer provides lark_process_message_bridge and the setting readers it calls.
add_library(kestrel_session_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/add_to_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cached_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/companion_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decompose_html.cpp
  ${CMAKE_CURRENT_LIST_DIR}/describe_cached_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echo_setting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escape_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_contact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/group_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/group_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/group_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inline_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lid_to_pn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookup_cached.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mark_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markup_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outgoing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/own_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_jid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_message_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_vote_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presence_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_picture_downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/purple_logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_png.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_terminal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_senders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_poll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_file_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_message_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_poll_vote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_text_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing_overrides.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_lane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zoned_time.cpp
)
target_include_directories(kestrel_session_bridge PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrel_session_bridge
  PUBLIC kestrel_file_checks kestrel_appstate kestrel_history kestrel_receipts kestrel_send kestrel_receive kestrel_groups kestrel_social kestrel_media kestrel_e2e kestrel_pairing kestrel_core kestrel_events kestrel_store kestrel_types kestrel_proto kestrel_base
  PRIVATE PkgConfig::QRENCODE PkgConfig::GDKPIXBUF PkgConfig::GLIB PkgConfig::GUMBO PkgConfig::RE2 CURL::libcurl nlohmann_json::nlohmann_json kestrel_flags)
