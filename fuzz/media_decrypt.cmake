kestrel_add_fuzzer(media_decrypt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_decrypt_fuzz.cpp LIBS kestrel_media)
