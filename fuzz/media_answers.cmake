kestrel_add_fuzzer(media_answers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_answers_fuzz.cpp LIBS kestrel_media)
