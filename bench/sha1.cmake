# sha1_bench FILE [--portable]: the file's SHA-1 through the cipher library and its throughput.
add_executable(sha1_bench ${CMAKE_CURRENT_LIST_DIR}/sha1_bench.cpp)
target_link_libraries(sha1_bench PRIVATE obt_cipher)
