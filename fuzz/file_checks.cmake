kestrel_add_fuzzer(mime_sniff SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mime_sniff_fuzz.cpp LIBS kestrel_file_checks)
kestrel_add_fuzzer(webp_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webp_info_fuzz.cpp LIBS kestrel_file_checks)
kestrel_add_fuzzer(mp4_boxes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mp4_boxes_fuzz.cpp LIBS kestrel_file_checks)
kestrel_add_fuzzer(opus_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/opus_info_fuzz.cpp LIBS kestrel_file_checks)
