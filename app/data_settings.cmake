# Data module, settings side: start-up paths, settings store, host settings, version block,
# and the general and system helpers.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZelVersionBlock.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/ZelVersionBlock.cpp @ONLY)
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dmData.cpp ${CMAKE_CURRENT_LIST_DIR}/dmData.h
  ${CMAKE_CURRENT_LIST_DIR}/ZelVersionInfo.cpp ${CMAKE_CURRENT_LIST_DIR}/ZelVersionInfo.h
  ${CMAKE_CURRENT_BINARY_DIR}/ZelVersionBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZelFunctions.cpp ${CMAKE_CURRENT_LIST_DIR}/ZelFunctions.h
  ${CMAKE_CURRENT_LIST_DIR}/welWindows.cpp ${CMAKE_CURRENT_LIST_DIR}/welWindows.h)
target_link_libraries(obt_app PUBLIC obt_profileini)
