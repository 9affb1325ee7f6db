# The media directory settings of the database server and of the request server apart (included
# by this directory's CMakeLists.txt): a file import with a request server started without them,
# on a database enabled for images on a throw-away instance. Sanitizer builds cannot load the
# libraries into the database server, so they leave this program out.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(media_settings_test media_settings_test.cpp)
  target_link_libraries(media_settings_test PRIVATE kmxbsrv kmxbcmn kmxclslib rqlapp)
  target_compile_definitions(media_settings_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                         MSET_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/mset_kmx"
                                                         BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                         BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(media_settings_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi kmxscis
                   kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo)
endif()
