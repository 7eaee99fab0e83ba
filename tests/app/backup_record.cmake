# The PDF archiving record, read back with poppler's tools.
obt_add_gtest(archival_record_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/archival_record_test.cpp LIBS obt_app TIMEOUT 300)
