# Links, unreadable folders and sources that stop being regular files: file failures of the search
# and the entry writer. One case runs as an ordinary user in a child (setpriv).
obt_add_gtest(zip_search_failures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_search_failures_test.cpp LIBS obt_zip
              TIMEOUT 300)
target_compile_definitions(zip_search_failures_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
