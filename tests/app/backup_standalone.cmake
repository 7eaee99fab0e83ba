# The stand-alone archive through the real backup run, and its unpacked folder verified.
obt_add_gtest(backup_standalone_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/backup_standalone_test.cpp
  LIBS obt_app obt_fixtures TIMEOUT 600)
target_include_directories(backup_standalone_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/backup
                           ${PROJECT_SOURCE_DIR}/tests/platform ${PROJECT_SOURCE_DIR}/tests/cipher)
