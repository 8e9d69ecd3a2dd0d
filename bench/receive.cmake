kestrel_add_bench(receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/receive_bench.cpp LIBS kestrel_receive)
