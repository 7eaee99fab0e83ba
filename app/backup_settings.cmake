# The backup settings form, the modal runner that survives a hidden form, and the scope that
# shows only the ticked rows of the catalogue.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackup.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/frmBackup.h
  ${CMAKE_CURRENT_LIST_DIR}/ModalRunner.cpp ${CMAKE_CURRENT_LIST_DIR}/ModalRunner.h
  ${CMAKE_CURRENT_LIST_DIR}/SelectedRowsScope.cpp ${CMAKE_CURRENT_LIST_DIR}/SelectedRowsScope.h
  ${PROJECT_SOURCE_DIR}/forms/frmBackup.ui)
