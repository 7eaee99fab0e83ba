# ob1_bench IN OUT: writes the .ob1 container of IN to OUT on every core (see ob1_bench.cpp).
add_executable(ob1_bench ${CMAKE_CURRENT_SOURCE_DIR}/ob1_bench.cpp)
target_link_libraries(ob1_bench PRIVATE obt_ob1)
