# Tests of the archive reader, multi-volume archives and WinZip AES.
obt_add_gtest(zip_aes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_aes_test.cpp LIBS obt_zip TIMEOUT 300)
target_compile_definitions(zip_aes_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
obt_add_gtest(zip_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_reader_test.cpp LIBS obt_zip TIMEOUT 600)
target_compile_definitions(zip_reader_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake)
obt_add_gtest(zip_span_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_span_test.cpp LIBS obt_zip TIMEOUT 300)
obt_add_gtest(zip_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_update_test.cpp LIBS obt_zip TIMEOUT 600)
target_compile_definitions(zip_update_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
