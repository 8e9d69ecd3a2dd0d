kestrel_add_fuzzer(client_nodes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_nodes_fuzz.cpp
  LIBS kestrel_receive kestrel_receipts kestrel_send kestrel_history kestrel_appstate kestrel_groups kestrel_social
       kestrel_media kestrel_pairing kestrel_e2e kestrel_store ZLIB::ZLIB)
