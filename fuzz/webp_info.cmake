kestrel_add_fuzzer(webp_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webp_info_fuzz.cpp LIBS kestrel_file_checks)
