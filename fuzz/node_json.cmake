kestrel_add_fuzzer(node_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_json_fuzz.cpp LIBS kestrel_binary)
