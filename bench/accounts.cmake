# Resident memory, threads and CPU time of connected idle accounts, in one headless libpurple host process (the
# test host of tests/host) against the simulated service, which runs in a helper process of its own
# (tests/session_host/sim_driver.cpp says why).
#
# The installed plugin cannot be pointed at another service, and a release build has no test hooks. So this
# benchmark links a plugin module of its own from the same release libraries as libkestrel.so, with one difference:
# its copy of session/testing_overrides.cpp is compiled with KESTREL_TESTING, so that it reads the simulator's
# address and root key from the environment, as the test build does. Its object comes before the session library
# on the link line, so the library's copy without the hooks is not used. The module is built only here, into a
# folder of its own, and never installed.
if(TARGET kestrel AND TARGET kestrel_host AND TARGET kestrel_session_bridge)
  # The service's folders also declare their own tests.
  find_package(GTest REQUIRED)
  include(GoogleTest)
  include(${PROJECT_SOURCE_DIR}/tests/service/folders.cmake)
  kestrel_add_simulator(${CMAKE_BINARY_DIR}/bench-sim)

  add_library(kestrel_bench_plugin MODULE ${PROJECT_SOURCE_DIR}/src/host/plugin_module.cpp
                                          ${PROJECT_SOURCE_DIR}/src/session/testing_overrides.cpp)
  target_compile_definitions(kestrel_bench_plugin PRIVATE KESTREL_TESTING=1)
  set_target_properties(kestrel_bench_plugin PROPERTIES
    OUTPUT_NAME kestrel
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/accounts-plugin
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/host/exports.map)
  target_link_libraries(kestrel_bench_plugin PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestrel_host>" kestrel_session kestrel_flags)
  target_link_options(kestrel_bench_plugin PRIVATE
    -Wl,--no-undefined -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/host/exports.map)

  add_executable(bench_accounts_sim ${PROJECT_SOURCE_DIR}/tests/session_host/sim_driver.cpp)
  target_link_libraries(bench_accounts_sim PRIVATE kestrel_sim_phone kestrel_sim_node kestrel_sim kestrel_store
                                                   kestrel_types kestrel_base kestrel_flags)

  kestrel_add_bench(accounts
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/accounts_bench.cpp ${PROJECT_SOURCE_DIR}/tests/host/purple_host.cpp
            ${PROJECT_SOURCE_DIR}/tests/session_host/sim_process.cpp
    LIBS PkgConfig::PURPLE PkgConfig::GLIB)
  target_include_directories(bench_accounts PRIVATE ${PROJECT_SOURCE_DIR}/tests/host
                                                    ${PROJECT_SOURCE_DIR}/tests/session_host)
  pkg_get_variable(purple_plugindir purple plugindir)
  target_compile_definitions(bench_accounts PRIVATE
    KESTREL_SYSTEM_PLUGIN_DIR="${purple_plugindir}"
    KESTREL_PLUGIN_PATH="$<TARGET_FILE:kestrel_bench_plugin>"
    KESTREL_HOSTTEST_PLUGIN_PATH=""
    KESTREL_BENCH_SIM="$<TARGET_FILE:bench_accounts_sim>")
  add_dependencies(bench_accounts kestrel_bench_plugin bench_accounts_sim)
endif()
