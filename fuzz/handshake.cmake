# The service's responder seals fuzzed certificate chains; its sources are
# compiled in because the service library exists only in test builds.
kestrel_add_fuzzer(handshake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/noise_responder.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/sim_crypto.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/wire.cpp
  LIBS kestrel_socket PkgConfig::SIGNAL)
target_include_directories(fuzz_handshake PRIVATE ${PROJECT_SOURCE_DIR})
