# The WebDAV client and the cloud folder browser against the WebDAV test service.
obt_add_gtest(webdav_client_test SOURCES webdav_client_test.cpp
  LIBS obt_app obt_http OpenSSL::SSL OpenSSL::Crypto TIMEOUT 300)
target_include_directories(webdav_client_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
obt_add_gtest(webdav_browser_test QT SOURCES webdav_browser_test.cpp
  LIBS obt_app obt_http OpenSSL::SSL OpenSSL::Crypto TIMEOUT 300)
target_include_directories(webdav_browser_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
obt_add_gtest(webdav_settings_test QT SOURCES webdav_settings_test.cpp LIBS obt_app obt_http TIMEOUT 120)
target_include_directories(webdav_settings_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
