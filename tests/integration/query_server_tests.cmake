# The image-query requests of kmxsrv on a throw-away instance (included by this
# directory's CMakeLists.txt): a database enabled for images (the image enable procedures,
# TAVOSYS.RQLImage imports), a catalog made through the catalog requests, and the query
# requests spoken over the server's pipe. The test links the built libraries into
# query_kmx/lib, the server's KMXPATH. Sanitizer builds cannot load the libraries into the
# database server, so they leave this program out.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND TARGET kmxvexo AND NOT KMX_SANITIZE)
  rql_integration_test(query_server_test query_server_test.cpp)
  target_link_libraries(query_server_test PRIVATE kmxrql kmxvexo kmxbsrv kmxclslib rqlapp)
  target_compile_definitions(query_server_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                        QUERY_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/query_kmx"
                                                        BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(query_server_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxvexo)
endif()
