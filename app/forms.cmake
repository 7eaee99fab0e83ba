# The start form, the catalogue grid, the catalogue filter form and the deletion form.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZelDBGridV2.cpp ${CMAKE_CURRENT_LIST_DIR}/ZelDBGridV2.h)
target_link_libraries(obt_app PUBLIC obt_memtable)
