kestrel_add_fuzzer(history_sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_sync_fuzz.cpp LIBS kestrel_history ZLIB::ZLIB)
