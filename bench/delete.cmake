# delete_bench: the real deletion form over an installation, timed, against `rm -rf` on the same
# tree (compare-delete.sh; see delete_bench.cpp).
add_executable(delete_bench ${CMAKE_CURRENT_SOURCE_DIR}/delete_bench.cpp)
target_link_libraries(delete_bench PRIVATE obt_app Qt6::Widgets)
