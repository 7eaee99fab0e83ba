# Entry compression on worker threads; entries of one chunk are compressed by libdeflate.
target_sources(obt_zip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ZAParallel.cpp ${CMAKE_CURRENT_LIST_DIR}/ZAParallel.h)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
target_link_libraries(obt_zip PUBLIC Threads::Threads PRIVATE PkgConfig::LIBDEFLATE)
