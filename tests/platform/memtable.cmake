obt_add_gtest(memtable_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/memtable_test.cpp LIBS obt_memtable)
