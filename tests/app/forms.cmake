obt_add_gtest(grid_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_test.cpp LIBS obt_app)
obt_add_gtest(filterform_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/filterform_test.cpp LIBS obt_app obt_fixtures)
obt_add_gtest(deleteform_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/deleteform_test.cpp LIBS obt_app obt_fixtures)
obt_add_gtest(selectform_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectform_test.cpp LIBS obt_app obt_fixtures)
