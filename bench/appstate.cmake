# The snapshot is made by the simulated service's own encoder, whose sources
# the benchmark build does not otherwise compile.
kestrel_add_bench(appstate
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/appstate_bench.cpp ${PROJECT_SOURCE_DIR}/tests/service/appstate/syncd_codec.cpp
  LIBS kestrel_appstate kestrel_store OpenSSL::Crypto ZLIB::ZLIB PkgConfig::SQLITE3)
target_include_directories(bench_appstate PRIVATE ${PROJECT_SOURCE_DIR})
