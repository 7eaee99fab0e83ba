# record_bench: the archive digest against `openssl dgst -sha3-512`, and the PDF archiving record's
# time for a small and a large list of names (see record_bench.cpp).
add_executable(record_bench ${CMAKE_CURRENT_SOURCE_DIR}/record_bench.cpp)
target_link_libraries(record_bench PRIVATE obt_app)
