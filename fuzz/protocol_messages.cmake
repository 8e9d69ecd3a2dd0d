kestrel_add_fuzzer(protocol_messages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_messages_fuzz.cpp
  LIBS kestrel_receive kestrel_receipts kestrel_send kestrel_history kestrel_appstate kestrel_groups kestrel_social
       kestrel_media kestrel_pairing kestrel_e2e kestrel_store ZLIB::ZLIB)
