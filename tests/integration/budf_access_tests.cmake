# The rights of an ordinary database user over the objects of enabled image, video and audio
# tables, through the base, image, video and audio UDFs, on a throw-away instance with kmxsrv,
# as a second account of this machine (root only). Sanitizer builds cannot load the libraries into the
# database server.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxaudf AND TARGET kmxaenbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(budf_access_test budf_access_test.cpp)
  target_link_libraries(budf_access_test PRIVATE rqlapp kmxbsrv)
  target_include_directories(budf_access_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(budf_access_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                       ACCESS_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/access_kmx"
                                                       BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(budf_access_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany kmxvenbl kmxvudf kmxaenbl kmxaudf vudf_thumbnail rqlhost)
endif()
