# Accounts in processes of their own on one PostgreSQL server behind PgBouncer (transaction mode), as a BitlBee
# server runs them: connections at the server and the store's time per message.
include(${PROJECT_SOURCE_DIR}/tests/store/pg_server.cmake)
kestrel_add_bench(postgres_accounts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/postgres_accounts_bench.cpp
                  LIBS kestrel_store kestrel_test_pg_server PkgConfig::PQ)
