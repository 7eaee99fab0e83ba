# Rules of the commit, the item list and multi-volume archives that keep entries and sources safe.
foreach(t zip_commit_rules_test zip_volume_rules_test)
  obt_add_gtest(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS obt_zip TIMEOUT 300)
  target_compile_definitions(${t} PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endforeach()
