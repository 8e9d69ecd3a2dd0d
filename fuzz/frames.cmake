kestrel_add_fuzzer(frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_fuzzer.cpp LIBS kestrel_socket)
