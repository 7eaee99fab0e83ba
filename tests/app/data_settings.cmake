# Tests of the data module's settings side and of the general and system helpers.
obt_add_gtest(helpers_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp LIBS obt_app)
# The data module links once both of its sides are present (see app/data_settings.cmake).
if(EXISTS ${PROJECT_SOURCE_DIR}/app/dmDataRegistry.cpp)
  obt_add_gtest(data_settings_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_settings_test.cpp LIBS obt_app)
endif()
