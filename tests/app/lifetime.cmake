# How the program ends: real message boxes over a hidden start form, termination signals, and a
# logged-in program started as a child process that receives them.
add_executable(termination_probe ${CMAKE_CURRENT_LIST_DIR}/termination_probe.cpp)
target_link_libraries(termination_probe PRIVATE obt_app Qt6::Widgets)
obt_add_gtest(lifetime_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifetime_test.cpp LIBS obt_app obt_fixtures TIMEOUT 600)
add_dependencies(lifetime_test termination_probe)
