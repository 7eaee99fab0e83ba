# Updates killed at any moment, their leftovers, and the file-size limit.
obt_add_gtest(zip_crashsafe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_crashsafe_test.cpp LIBS obt_zip TIMEOUT 900)
