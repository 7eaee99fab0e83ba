# The sealed manifest of stand-alone archives (writer and reader share it), the file digest and
# the generated settings file.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest/ManifestCodec.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest/ManifestCodec.h)
target_include_directories(obt_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/manifest)
target_link_libraries(obt_app PUBLIC obt_cipher obt_codepage)
