# Entry compression on worker threads.
obt_add_gtest(zip_parallel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_parallel_test.cpp LIBS obt_zip TIMEOUT 600)
target_compile_definitions(zip_parallel_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
