# Folder verification: the form and the recursive file list.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/verify/frmVerifyFolder.cpp ${CMAKE_CURRENT_LIST_DIR}/verify/frmVerifyFolder.h
  ${CMAKE_CURRENT_LIST_DIR}/verify/uFiles.cpp ${CMAKE_CURRENT_LIST_DIR}/verify/uFiles.h
  ${PROJECT_SOURCE_DIR}/forms/frmVerifyFolder.ui)
target_include_directories(obt_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/verify)
