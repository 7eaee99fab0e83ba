# The Firebird client layer over libfbclient (ISC C API).
add_library(obt_firebird STATIC ${CMAKE_CURRENT_LIST_DIR}/Firebird.cpp ${CMAKE_CURRENT_LIST_DIR}/Firebird.h)
target_include_directories(obt_firebird PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${FBCLIENT_INCLUDE_DIR})
target_link_libraries(obt_firebird PUBLIC Qt6::Core obt_codepage PRIVATE ${FBCLIENT_LIBRARY})
