kestrel_add_fuzzer(usync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usync_fuzz.cpp LIBS kestrel_social)
