# Entry compression on worker threads.
target_sources(obt_zip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ZAParallel.cpp ${CMAKE_CURRENT_LIST_DIR}/ZAParallel.h)
find_package(Threads REQUIRED)
target_link_libraries(obt_zip PUBLIC Threads::Threads)
