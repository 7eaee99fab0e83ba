set(CMAKE_AUTOMOC ON)
add_library(obt_memtable STATIC ${CMAKE_CURRENT_LIST_DIR}/MemTable.cpp ${CMAKE_CURRENT_LIST_DIR}/MemTable.h)
target_include_directories(obt_memtable PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(obt_memtable PUBLIC Qt6::Core Qt6::Gui)
