# Trace records sent from UDFs inside the database server and from ordinary processes to one
# trace daemon (included by this directory's CMakeLists.txt). The test UDF library is built into
# udftrace_kmx/lib of this build directory, which the test names as KMXPATH before the
# instance's server starts; it finds the trace library through its run path. With the sanitizers
# of the asan preset the trace library cannot be loaded into the server (their run-time would have
# to come first in the server's own list of libraries), so the test is left out of that build.
if(TARGET kmxtrace AND TARGET kmxtrc AND TARGET trace_sender AND TARGET rqlhost AND NOT KMX_SANITIZE)
  add_library(tracingudf SHARED udf/tracing_udf.cpp)
  kmx_server_loadable(tracingudf)
  target_link_libraries(tracingudf PRIVATE kmxtrace rqludf)
  kmx_library_in(tracingudf ${CMAKE_CURRENT_BINARY_DIR}/udftrace_kmx/lib)
  rql_server_library(tracingudf)

  rql_integration_test(udf_trace_test udf_trace_test.cpp)
  target_link_libraries(udf_trace_test PRIVATE kmxtrace)
  target_compile_definitions(udf_trace_test PRIVATE KMXTRC_BIN="$<TARGET_FILE:kmxtrc>"
                                                    TRACE_SENDER_BIN="$<TARGET_FILE:trace_sender>"
                                                    UDFTRACE_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/udftrace_kmx")
  add_dependencies(udf_trace_test tracingudf kmxtrc trace_sender rqlhost)
endif()
