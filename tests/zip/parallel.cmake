# Entry compression on worker threads.
obt_add_gtest(zip_parallel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_parallel_test.cpp LIBS obt_zip TIMEOUT 600)
target_compile_definitions(zip_parallel_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The chunked-deflate test computes the expected bytes of whole-chunk entries with libdeflate.
target_link_libraries(zip_units_test PRIVATE PkgConfig::LIBDEFLATE)
# Worker threads that cannot be started (a process limit) or cannot allocate.
obt_add_gtest(zip_parallel_limits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_parallel_limits_test.cpp LIBS obt_zip TIMEOUT 300)
target_compile_definitions(zip_parallel_limits_test PRIVATE ZIPTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
