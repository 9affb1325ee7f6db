# The UDF SQL client against the real request server, and UDFs that use it from inside the
# database server (included by this directory's CMakeLists.txt). The test UDF library is built
# into udfclient_kmx/lib of this build directory, which the test names as KMXPATH before the
# instance's server starts. A library built with the asan preset's sanitizers cannot be loaded
# into the database server, so the sanitizer build leaves this program out.
if(TARGET kmxsrv AND TARGET udfapi_obj AND TARGET rqlhost AND NOT KMX_SANITIZE)
  add_library(udfclientudf SHARED udf/udfclient_udf.cpp)
  target_link_libraries(udfclientudf PRIVATE udfapi_obj rqludf)
  kmx_library_in(udfclientudf ${CMAKE_CURRENT_BINARY_DIR}/udfclient_kmx/lib)
  rql_server_library(udfclientudf)

  rql_integration_test(udfclient_test udfclient_test.cpp)
  target_link_libraries(udfclient_test PRIVATE udfapi_obj)
  target_compile_definitions(udfclient_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                    UDFCLIENT_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/udfclient_kmx")
  add_dependencies(udfclient_test kmxsrv udfclientudf rqlhost)
  # The in-server road's trace records, through the trace daemon.
  if(TARGET kmxtrc)
    target_compile_definitions(udfclient_test PRIVATE UDFCLIENT_TRACE=1 KMXTRC_BIN="$<TARGET_FILE:kmxtrc>")
    add_dependencies(udfclient_test kmxtrc)
  else()
    target_compile_definitions(udfclient_test PRIVATE UDFCLIENT_TRACE=0)
  endif()
endif()
