kestrel_add_fuzzer(mp4_boxes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mp4_boxes_fuzz.cpp LIBS kestrel_file_checks)
