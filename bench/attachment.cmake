# A received video saved by the template path, through the media lane and a GLib main loop; the loopback media host
# comes from the simulated service's sources.
kestrel_add_bench(attachment
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attachment_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/media/media_server.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/media/media_codec.cpp
          ${PROJECT_SOURCE_DIR}/tests/service/test_ca.cpp
  LIBS kestrel_media OpenSSL::SSL OpenSSL::Crypto PkgConfig::GLIB)
target_include_directories(bench_attachment PRIVATE ${PROJECT_SOURCE_DIR})
