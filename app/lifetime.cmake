# Start-up of the application object and how the program ends (termination requests included).
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppSetup.cpp ${CMAKE_CURRENT_LIST_DIR}/AppSetup.h
  ${CMAKE_CURRENT_LIST_DIR}/AppTermination.cpp ${CMAKE_CURRENT_LIST_DIR}/AppTermination.h)
target_include_directories(obt_app PRIVATE ${FBCLIENT_INCLUDE_DIR})
target_link_libraries(obt_app PRIVATE ${FBCLIENT_LIBRARY})
