# backup_bench: the real backup progress form over an installation, timed per step (see backup_bench.cpp).
add_executable(backup_bench ${CMAKE_CURRENT_SOURCE_DIR}/backup_bench.cpp)
target_link_libraries(backup_bench PRIVATE obt_app)
