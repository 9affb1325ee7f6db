# The image-query requests of kmxsrv on a throw-away instance (included by this
# directory's CMakeLists.txt): the test builds a catalog through the engine in-process and
# speaks the query requests over the server's pipe.
if(TARGET kmxsrv)
  rql_integration_test(query_server_test query_server_test.cpp)
  target_link_libraries(query_server_test PRIVATE kmxrql kmxvexo kmxbsrv kmxclslib)
  target_compile_definitions(query_server_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>")
  add_dependencies(query_server_test kmxsrv)
endif()
