# Folder verification on folders sealed by the OpenSSL command line.
obt_add_gtest(verifyform_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/verifyform_test.cpp LIBS obt_app obt_fixtures TIMEOUT 120)
target_include_directories(verifyform_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/cipher ${CMAKE_CURRENT_LIST_DIR})
