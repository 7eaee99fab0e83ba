# Tests of the data module's settings side and of the general and system helpers.
obt_add_gtest(helpers_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp LIBS obt_app)
obt_add_gtest(data_settings_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_settings_test.cpp LIBS obt_app)
