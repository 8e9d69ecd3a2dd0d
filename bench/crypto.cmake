kestrel_add_bench(crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cpp LIBS kestrel_base)
