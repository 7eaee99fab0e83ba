# The .ob1 container and its CRC helpers, checked with Python's struct, zlib and bz2 and with bzip2.
# The shell and file helpers are the engine tests' (ZipTestUtil.h, hence obt_zip for its headers).
obt_add_gtest(ob1_container_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/ob1_container_test.cpp
  LIBS obt_ob1 obt_zip ZLIB::ZLIB TIMEOUT 600)
target_include_directories(ob1_container_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/zip)
