kestrel_add_fuzzer(stanza_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/stanza_metadata_fuzz.cpp LIBS kestrel_social)
