kestrel_add_fuzzer(group_node SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/group_node_fuzz.cpp LIBS kestrel_groups)
