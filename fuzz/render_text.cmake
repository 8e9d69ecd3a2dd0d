kestrel_add_fuzzer(render_text SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render_text_fuzz.cpp LIBS kestrel_session_bridge)
