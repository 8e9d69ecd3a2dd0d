# Accounts in processes of their own on one PostgreSQL server behind PgBouncer (transaction mode), as a BitlBee
# server runs them: connections at the server and the store's time per message.
include(${PROJECT_SOURCE_DIR}/tests/store/pg_server.cmake)
kestrel_add_bench(postgres_accounts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/postgres_accounts_bench.cpp
                  LIBS kestrel_store kestrel_test_pg_server PkgConfig::PQ)

# Each account of the host part is a process of bench_postgres_host: the headless libpurple host with the plugin
# module that accounts.cmake builds (the release plugin with its test hooks), against a simulated service of its own.
if(TARGET kestrel_bench_plugin AND TARGET bench_accounts_sim)
  add_executable(bench_postgres_host ${CMAKE_CURRENT_SOURCE_DIR}/postgres_host.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/host/purple_host.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/session_host/sim_process.cpp)
  target_include_directories(bench_postgres_host PRIVATE ${PROJECT_SOURCE_DIR}/tests/host
                                                         ${PROJECT_SOURCE_DIR}/tests/session_host)
  target_link_libraries(bench_postgres_host PRIVATE PkgConfig::PURPLE PkgConfig::GLIB kestrel_flags)
  target_compile_definitions(bench_postgres_host PRIVATE
    KESTREL_PLUGIN_PATH="$<TARGET_FILE:kestrel_bench_plugin>"
    KESTREL_HOSTTEST_PLUGIN_PATH=""
    KESTREL_BENCH_SIM="$<TARGET_FILE:bench_accounts_sim>")
  add_dependencies(bench_postgres_host kestrel_bench_plugin bench_accounts_sim)
  target_compile_definitions(bench_postgres_accounts PRIVATE
    KESTREL_BENCH_POSTGRES_HOST="$<TARGET_FILE:bench_postgres_host>")
  add_dependencies(bench_postgres_accounts bench_postgres_host)
else()
  target_compile_definitions(bench_postgres_accounts PRIVATE KESTREL_BENCH_POSTGRES_HOST="")
endif()
