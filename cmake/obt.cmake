# Shared helpers for the project's CMake files.

# obt_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS slow] [TIMEOUT s] [QT] [SCREENS file.json]
#               [ALONE Suite.Test ...])
# One GoogleTest executable, its tests registered with CTest one by one.
# QT: the test needs a QApplication (tests/common/qt_main.cpp provides main) and runs offscreen.
# SCREENS: the offscreen platform's screens as that configuration file lays them out.
# ALONE: tests (GoogleTest filter patterns) that CTest runs with no other test beside them: they
# measure how the window answers while a load of their own, and only that, keeps the machine busy.
function(obt_add_gtest name)
  cmake_parse_arguments(T "QT" "TIMEOUT;SCREENS" "SOURCES;LIBS;LABELS;ALONE" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/qt_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest Qt6::Widgets Qt6::Test)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The folders reach the tests as compile definitions: a list-valued ENVIRONMENT property does
  # not survive the discovery script, so it carries just the one variable.
  target_compile_definitions(${name} PRIVATE OBT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OBT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(platform offscreen)
  if(T_SCREENS)
    set(platform "offscreen:configfile=${T_SCREENS}")
  endif()
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=${platform}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ALONE)
    string(JOIN ":" alone ${T_ALONE})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${alone}"
                         PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${alone}"
                         PROPERTIES ${props} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# Every file matching GLOB inside the calling folder is included: folders shared by several
# developers keep one fragment per unit group, so that nobody edits another's fragment.
macro(obt_include_fragments)
  file(GLOB _obt_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _obt_fragments)
  foreach(_f ${_obt_fragments})
    include(${_f})
  endforeach()
endmacro()
