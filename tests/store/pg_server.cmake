# The private PostgreSQL server of tests and benchmarks (pg_server.h) and accounts
# in processes of their own (account_process.h), for
# every folder that includes this file.
if(NOT TARGET kestrel_test_pg_server)
  add_library(kestrel_test_pg_server STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_server.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/account_process.cpp)
  target_include_directories(kestrel_test_pg_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kestrel_test_pg_server PUBLIC kestrel_store PRIVATE kestrel_flags)
endif()
