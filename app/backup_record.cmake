# The PDF archiving record of the audit-dossier archive.
# It is drawn with the DejaVu Sans fonts, which the program carries as a Qt resource so that the
# record looks the same on every machine; they are copied from the system's fonts-dejavu-core at
# configure time. libqpdf completes the document information of the finished file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)

set(OBT_DEJAVU_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "Folder of DejaVuSans.ttf and DejaVuSans-Bold.ttf")
set(_obt_record_fonts)
foreach(_font DejaVuSans.ttf DejaVuSans-Bold.ttf)
  if(NOT EXISTS ${OBT_DEJAVU_DIR}/${_font})
    message(FATAL_ERROR "${OBT_DEJAVU_DIR}/${_font} is missing (Debian package fonts-dejavu-core)")
  endif()
  configure_file(${OBT_DEJAVU_DIR}/${_font} ${CMAKE_CURRENT_BINARY_DIR}/record_fonts/${_font} COPYONLY)
  list(APPEND _obt_record_fonts ${CMAKE_CURRENT_BINARY_DIR}/record_fonts/${_font})
endforeach()
qt_add_resources(obt_app obt_record_fonts PREFIX /obtools/fonts BASE ${CMAKE_CURRENT_BINARY_DIR}/record_fonts
                 FILES ${_obt_record_fonts})

target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backup/ArchivalRecord.cpp ${CMAKE_CURRENT_LIST_DIR}/backup/ArchivalRecord.h)
target_link_libraries(obt_app PUBLIC PkgConfig::QPDF)
