# kestrel_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT seconds] [PROPERTIES key value ...])
# One GoogleTest program per call; its cases become CTest tests. Each case has
# a time limit (120 s unless TIMEOUT says otherwise), so that one hang cannot
# take the whole run with it.
function(kestrel_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main kestrel_flags)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
