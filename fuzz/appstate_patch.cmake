kestrel_add_fuzzer(appstate_patch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/appstate_patch_fuzz.cpp LIBS kestrel_appstate)
