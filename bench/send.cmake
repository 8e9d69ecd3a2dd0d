kestrel_add_bench(send SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/send_bench.cpp LIBS kestrel_send)
