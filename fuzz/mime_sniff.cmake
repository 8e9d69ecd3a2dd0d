kestrel_add_fuzzer(mime_sniff SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mime_sniff_fuzz.cpp LIBS kestrel_file_checks)
