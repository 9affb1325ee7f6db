# The query procedures and scoring UDFs of kmxqapi and the catalog procedures of kmxqrpc on a
# throw-away instance (included by this
# directory's CMakeLists.txt): a database enabled for images with the bar images in BARS.PICS
# and their catalog, the request server serving it, the procedures called through the
# run-time's CALL and the UDFs through SQL. Sanitizer builds cannot load the libraries into
# the database server, so they leave this program out.
if(TARGET kmxqapi AND TARGET kmxqrpc AND TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(qapi_test qapi_test.cpp)
  target_link_libraries(qapi_test PRIVATE kmxbsrv kmxbcmn kmxvexo kmxclslib rqlapp)
  target_compile_definitions(qapi_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               QAPI_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/qapi_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(qapi_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi kmxscis kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo)
endif()
