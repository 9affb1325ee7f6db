# The base stored procedures of kmxbrpc on a throw-away instance (included by this
# directory's CMakeLists.txt).
if(TARGET kmxbrpc)
  rql_integration_test(brpc_test brpc_test.cpp)
  target_link_libraries(brpc_test PRIVATE kmxbrpc)
endif()

# The procedures called by name through the procedure CALL of the run-time: the server
# loads libkmxbrpc.so from $KMXPATH/lib, here the build's library directory. A library built
# with the asan preset's sanitizers cannot be loaded into the database server, so the sanitizer
# build leaves this program out.
if(TARGET kmxbrpc AND TARGET rqlapp AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(brpc_call_test brpc_call_test.cpp)
  target_link_libraries(brpc_call_test PRIVATE rqlapp kmxbsrv)
  target_compile_definitions(brpc_call_test PRIVATE BRPC_KMXPATH="${CMAKE_BINARY_DIR}")
  add_dependencies(brpc_call_test kmxbrpc rqlhost)
endif()
