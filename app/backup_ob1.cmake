# The .ob1 container of the OB2 package and its CRC helpers: plain C++ over our own bzip2 block
# encoder (block sorting by libdivsufsort), zlib's CRC-32 and threads, no Qt.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDIVSUFSORT REQUIRED IMPORTED_TARGET GLOBAL libdivsufsort)
add_library(obt_ob1 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/backup/Ob1Container.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/Ob1Container.h
  ${CMAKE_CURRENT_LIST_DIR}/backup/Bzip2Encoder.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/Bzip2Encoder.h)
set_target_properties(obt_ob1 PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_include_directories(obt_ob1 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/backup)
target_link_libraries(obt_ob1 PRIVATE PkgConfig::LIBDIVSUFSORT ZLIB::ZLIB Threads::Threads)
target_compile_options(obt_ob1 PRIVATE -Wall -Wextra)
target_link_libraries(obt_app PUBLIC obt_ob1)
