# The backup run: progress form, database copies through gbak, archives, upload.
foreach(t backup_copy_test backup_form_test backup_package_test backup_upload_test)
  obt_add_gtest(${t} QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/${t}.cpp LIBS obt_app obt_fixtures TIMEOUT 600)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/backup
                             ${PROJECT_SOURCE_DIR}/tests/platform)
endforeach()
