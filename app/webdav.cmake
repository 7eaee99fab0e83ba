# The WebDAV client of the cloud service and the cloud folder browser.
target_sources(obt_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zelWebDAVClient.cpp ${CMAKE_CURRENT_LIST_DIR}/zelWebDAVClient.h
  ${CMAKE_CURRENT_LIST_DIR}/frmWebDavBrowser.cpp ${CMAKE_CURRENT_LIST_DIR}/frmWebDavBrowser.h
  ${PROJECT_SOURCE_DIR}/forms/frmWebDavBrowser.ui)
target_link_libraries(obt_app PUBLIC obt_http)
