obt_add_gtest(firebird_test SOURCES firebird_test.cpp LIBS obt_firebird obt_fixtures)
