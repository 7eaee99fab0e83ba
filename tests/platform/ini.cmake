obt_add_gtest(profileini_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profileini_test.cpp LIBS obt_profileini)
