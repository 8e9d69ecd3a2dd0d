include(${PROJECT_SOURCE_DIR}/tests/store/pg_server.cmake)
kestrel_add_bench(store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/store_postgres_bench.cpp
                  LIBS kestrel_store kestrel_test_pg_server PkgConfig::SQLITE3 PkgConfig::PQ)
