# Every form on two laptop screens of 1366 × 768.
obt_add_gtest(forms_fit_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/forms_fit_test.cpp
  LIBS obt_app obt_fixtures SCREENS ${CMAKE_CURRENT_LIST_DIR}/screens-1366x768.json TIMEOUT 300)
target_include_directories(forms_fit_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
