# The search of trees deeper than the longest path the system takes, under a small descriptor
# limit, stopped from another thread, and met with a colleague's swaps; read back with Python's
# zipfile, unzip and 7z.
obt_add_gtest(zip_search_depth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_search_depth_test.cpp LIBS obt_zip obt_steps
              TIMEOUT 300)
target_compile_definitions(zip_search_depth_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
