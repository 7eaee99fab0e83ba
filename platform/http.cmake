# Our HTTP layer on libcurl's easy interface: blocking HTTPS requests with verification always on.
add_library(obt_http STATIC ${CMAKE_CURRENT_LIST_DIR}/HttpClient.cpp ${CMAKE_CURRENT_LIST_DIR}/HttpClient.h)
target_include_directories(obt_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(obt_http PUBLIC CURL::libcurl)
