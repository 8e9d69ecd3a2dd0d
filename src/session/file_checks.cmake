# What a file to send is: its sniffed type and the checks of stickers, videos and voice notes. Apart from the bridge so
# that the fuzz targets take it alone.
add_library(kestrel_file_checks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/check_mp4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_sniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opus_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webp_info.cpp
)
target_include_directories(kestrel_file_checks PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrel_file_checks PUBLIC kestrel_base PRIVATE PkgConfig::OPUSFILE kestrel_flags)
