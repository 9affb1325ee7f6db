# The request server kmxsrv on a throw-away instance (included by this directory's
# CMakeLists.txt). The test starts the built kmxsrv program and speaks the request packets
# through kmxbsrv.
if(TARGET kmxsrv)
  rql_integration_test(kmxsrv_test kmxsrv_test.cpp)
  target_link_libraries(kmxsrv_test PRIVATE kmxbsrv kmxclslib)
  target_compile_definitions(kmxsrv_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>")
  add_dependencies(kmxsrv_test kmxsrv)
endif()

# DBConnection and ZVSqlStatement of kmxbsrv on the instance (a program of its own: the
# first connection of a process is the read-only one).
if(TARGET kmxbsrv)
  rql_integration_test(db_connection_test db_connection_test.cpp)
  target_link_libraries(db_connection_test PRIVATE kmxbsrv kmxclslib)
endif()
