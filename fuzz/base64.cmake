kestrel_add_fuzzer(base64 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base64_fuzz.cpp LIBS kestrel_base)
