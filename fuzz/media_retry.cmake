kestrel_add_fuzzer(media_retry SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_retry_fuzz.cpp LIBS kestrel_media)
