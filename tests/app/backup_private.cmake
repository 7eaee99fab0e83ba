# Whole runs as an ordinary user (uid 65534) in a child process through backup_bench.
obt_add_gtest(backup_private_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/backup_private_test.cpp TIMEOUT 300)
add_dependencies(backup_private_test backup_bench make_orbisca_fixture)
