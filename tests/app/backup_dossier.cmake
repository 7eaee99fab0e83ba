# Audit-dossier runs through the real progress form: archive, PDF archiving record, upload.
obt_add_gtest(backup_dossier_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/backup_dossier_test.cpp
              LIBS obt_app obt_fixtures obt_http TIMEOUT 600)
target_include_directories(backup_dossier_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/backup
                           ${PROJECT_SOURCE_DIR}/tests/platform)

