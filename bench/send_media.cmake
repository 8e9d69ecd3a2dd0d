# The loopback media host comes from the simulated service's sources, which
# the benchmark build does not otherwise compile.
kestrel_add_bench(send_media
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/send_media_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/media/media_server.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/media/media_codec.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/test_ca.cpp
  LIBS kestrel_media OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(bench_send_media PRIVATE ${PROJECT_SOURCE_DIR})
