kestrel_add_fuzzer(node_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_decode_fuzz.cpp LIBS kestrel_binary)
