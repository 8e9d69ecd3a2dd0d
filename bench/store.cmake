kestrel_add_bench(store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp LIBS kestrel_store PkgConfig::SQLITE3)
