kestrel_add_bench(codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp LIBS kestrel_binary)
