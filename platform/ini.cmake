# INI files with the Windows profile-file rules (the tool's settings, Orbisca's orbisca.ini).
add_library(obt_profileini STATIC ${CMAKE_CURRENT_LIST_DIR}/ProfileIni.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfileIni.h)
target_include_directories(obt_profileini PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(obt_profileini PUBLIC Qt6::Core obt_codepage)
