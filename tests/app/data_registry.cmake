# Tests of the data module's registry side against real Orbisca installations.
if(EXISTS ${PROJECT_SOURCE_DIR}/app/dmDataRegistry.cpp)
  obt_add_gtest(data_registry_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_registry_test.cpp
                LIBS obt_app obt_fixtures)
endif()
