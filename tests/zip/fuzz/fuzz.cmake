# The fuzz run of the archive reader: built with clang by its script, run for about a minute.
find_program(OBT_CLANGXX clang++)
if(OBT_CLANGXX)
  add_test(NAME zip_fuzz_read
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/fuzz 60)
  set_tests_properties(zip_fuzz_read PROPERTIES TIMEOUT 900 LABELS fuzz)
endif()
