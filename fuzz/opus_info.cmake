kestrel_add_fuzzer(opus_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/opus_info_fuzz.cpp LIBS kestrel_file_checks)
