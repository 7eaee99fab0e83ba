# The start form, the catalogue grid, the catalogue filter form and the deletion form.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZelDBGridV2.cpp ${CMAKE_CURRENT_LIST_DIR}/ZelDBGridV2.h
  ${CMAKE_CURRENT_LIST_DIR}/ComputerId.cpp ${CMAKE_CURRENT_LIST_DIR}/ComputerId.h
  ${CMAKE_CURRENT_LIST_DIR}/tmpDBFilter.cpp ${CMAKE_CURRENT_LIST_DIR}/tmpDBFilter.h
  ${CMAKE_CURRENT_LIST_DIR}/frmDeleteDB.cpp ${CMAKE_CURRENT_LIST_DIR}/frmDeleteDB.h
  ${CMAKE_CURRENT_LIST_DIR}/frmSelect.cpp ${CMAKE_CURRENT_LIST_DIR}/frmSelect.h
  ${PROJECT_SOURCE_DIR}/forms/tmpDBFilter.ui ${PROJECT_SOURCE_DIR}/forms/frmDeleteDB.ui
  ${PROJECT_SOURCE_DIR}/forms/frmSelect.ui)
target_link_libraries(obt_app PUBLIC obt_memtable obt_firebird ZLIB::ZLIB)
