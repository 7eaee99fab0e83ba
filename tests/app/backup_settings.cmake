# The backup settings form: its checks, options and stored settings, the cloud target through the
# folder browser, and the whole road from the start form to finished archives.
foreach(t backup_settings_test backup_road_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/backup/${t}.cpp)
    obt_add_gtest(${t} QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/${t}.cpp
      LIBS obt_app obt_fixtures obt_http OpenSSL::SSL OpenSSL::Crypto TIMEOUT 900)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/backup
                               ${PROJECT_SOURCE_DIR}/tests/platform)
    set_target_properties(${t} PROPERTIES AUTOMOC ON)
  endif()
endforeach()
