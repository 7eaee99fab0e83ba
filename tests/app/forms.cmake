obt_add_gtest(grid_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_test.cpp LIBS obt_app)
