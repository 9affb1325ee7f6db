# The image-query catalogs of kmxsrv on a throw-away instance: a database enabled for images
# (the image enable procedures, TAVOSYS.RQLImage imports), the catalog requests spoken as
# packets, the catalog monitor, and the engine read back in-process. The test links the built
# libraries into vexo_kmx/lib, the server's KMXPATH. Sanitizer builds cannot load the
# libraries into the database server, so they leave this program out.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND TARGET kmxvexo AND NOT KMX_SANITIZE)
  rql_integration_test(vexo_catalog_test vexo_catalog_test.cpp)
  target_link_libraries(vexo_catalog_test PRIVATE rqlapp kmxbsrv kmxclslib kmxvexo)
  target_compile_definitions(vexo_catalog_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                       VEXO_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/vexo_kmx"
                                                       BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(vexo_catalog_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxvexo vexo_node_prep)
  # Node preparation in a process of its own (the data path is read once per process).
  add_executable(vexo_node_prep vexo_node_prep.cpp)
  target_link_libraries(vexo_node_prep PRIVATE ssdserv_obj)
  target_compile_definitions(vexo_catalog_test PRIVATE VEXO_NODE_PREP="$<TARGET_FILE:vexo_node_prep>")
endif()
