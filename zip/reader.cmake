# Reading existing archives, multi-volume archives and WinZip AES encryption.
target_sources(obt_zip PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZAAes.cpp ${CMAKE_CURRENT_LIST_DIR}/ZAAes.h
  ${CMAKE_CURRENT_LIST_DIR}/ZAReader.cpp ${CMAKE_CURRENT_LIST_DIR}/ZAReader.h
  ${CMAKE_CURRENT_LIST_DIR}/ZASpan.cpp ${CMAKE_CURRENT_LIST_DIR}/ZASpan.h
  ${CMAKE_CURRENT_LIST_DIR}/ZAVolumes.cpp)
# The AES primitives (block cipher, HMAC-SHA1, PBKDF2) come from libcrypto.
target_link_libraries(obt_zip PUBLIC OpenSSL::Crypto)
