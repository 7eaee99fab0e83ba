# The HTTP layer against real TLS peers (the WebDAV test service and a small in-test server).
obt_add_gtest(http_test SOURCES http_test.cpp LIBS obt_http OpenSSL::SSL OpenSSL::Crypto TIMEOUT 120)
