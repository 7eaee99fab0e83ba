if(TARGET obt_zipdialogs)
  obt_add_gtest(zipdialogs_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/zipdialogs_test.cpp LIBS obt_zipdialogs)
endif()
