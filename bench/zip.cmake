# zip_bench: writes an archive through the engine the way the application does (see zip_bench.cpp).
add_executable(zip_bench ${CMAKE_CURRENT_SOURCE_DIR}/zip_bench.cpp)
target_link_libraries(zip_bench PRIVATE obt_zip)
