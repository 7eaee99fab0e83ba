# The README's promises (demo users and their rights, the commands and folders it names).
obt_add_gtest(readme_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/readme_test.cpp LIBS obt_app obt_fixtures)
