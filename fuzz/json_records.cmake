kestrel_add_fuzzer(json_records SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_records_fuzz.cpp
  LIBS kestrel_appstate kestrel_events kestrel_types)
