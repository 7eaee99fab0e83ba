# The manifest codec (writer and reader) and folder verification.
obt_add_gtest(manifest_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp LIBS obt_app TIMEOUT 120)
target_include_directories(manifest_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/cipher ${CMAKE_CURRENT_LIST_DIR})
