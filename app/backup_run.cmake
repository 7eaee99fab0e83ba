# The backup run: the progress form, the gbak runner with the database copies, and the archive
# builders (one file per archive kind).
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackupProcess.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackupProcess.h
  ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackupProcessDossier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackupProcessStandalone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackupProcessPackage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup/uGBak.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/uGBak.h
  ${PROJECT_SOURCE_DIR}/forms/frmBackupProcess.ui)
target_include_directories(obt_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/backup)
target_link_libraries(obt_app PUBLIC obt_zip obt_http obt_firebird obt_memtable)
