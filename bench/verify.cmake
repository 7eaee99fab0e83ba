# verify_bench [--seal] FOLDER: folder verification through the real form (offscreen), timed.
add_executable(verify_bench ${CMAKE_CURRENT_LIST_DIR}/verify_bench.cpp)
target_link_libraries(verify_bench PRIVATE obt_app Qt6::Widgets)
