# The supervisor daemon kmxssd and the console kmxc on a throw-away instance (included by this
# directory's CMakeLists.txt). KMXPATH is the build directory: bin/ holds kmxsrv, which the
# daemon starts, and lib/ holds libkmxbrpc.so and this test's copy of the test UDF library,
# which the database server loads. A library built with the asan preset's sanitizers cannot
# be loaded into the database server, so the sanitizer build leaves this program out.
if(NOT KMX_SANITIZE)
  add_library(ssdudf SHARED udf/udfclient_udf.cpp)
  target_link_libraries(ssdudf PRIVATE udfapi_obj rqludf)
  set_target_properties(ssdudf PROPERTIES OUTPUT_NAME udfclientudf LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

  rql_integration_test(ssd_test ssd_test.cpp)
  target_link_libraries(ssd_test PRIVATE ssdserv_obj nudfapi_obj rqlapp kmxbsrv kmxos)
  target_compile_definitions(ssd_test PRIVATE SSD_KMXPATH="${CMAKE_BINARY_DIR}" KMXSSD_PATH="$<TARGET_FILE:kmxssd>"
                                              KMXC_PATH="$<TARGET_FILE:kmxc>")
  add_dependencies(ssd_test kmxssd kmxc kmxsrv kmxbrpc ssdudf rqlhost)
endif()
