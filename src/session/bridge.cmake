# The session bridge: handlers, login, linking, events and the message cache. The plugin links it in place of the
# placeholder; the host layer provides lark_process_message_bridge and the setting readers it calls.
add_library(kestrel_session_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cached_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/companion_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lid_to_pn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markup_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_jid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presence_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/purple_logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_png.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_terminal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_senders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing_overrides.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zoned_time.cpp
)
target_include_directories(kestrel_session_bridge PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrel_session_bridge
  PUBLIC kestrel_appstate kestrel_social kestrel_media kestrel_e2e kestrel_pairing kestrel_core kestrel_events kestrel_store kestrel_types kestrel_proto kestrel_base
  PRIVATE PkgConfig::QRENCODE PkgConfig::GDKPIXBUF PkgConfig::GLIB nlohmann_json::nlohmann_json kestrel_flags)
