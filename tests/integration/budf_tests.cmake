# The base UDF library kmxbudf inside the database server, with kmxsrv serving the database
# (included by this directory's CMakeLists.txt). The test media library libtestkmx.so is built
# into budf_kmx/lib of this build directory, which the test names as KMXPATH before the
# instance's server starts; the test links the built libraries beside it. A library built with
# the asan preset's sanitizers cannot be loaded into the database server, so the sanitizer
# build leaves this program out.
if(TARGET kmxbudf AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  add_library(testkmx SHARED budf_media_udf.cpp)
  # A media library carries its own copy of the UDF SQL client; the cores of kmxbudf work on
  # the connection it opens.
  target_link_libraries(testkmx PRIVATE kmxbudf udfapi_obj)
  target_compile_options(testkmx PRIVATE -Wno-unused-parameter)
  kmx_library_in(testkmx ${CMAKE_CURRENT_BINARY_DIR}/budf_kmx/lib)
  rql_server_library(testkmx)

  rql_integration_test(budf_test budf_test.cpp)
  target_link_libraries(budf_test PRIVATE udfapi_obj)
  target_compile_definitions(budf_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               BUDF_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/budf_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(budf_test kmxsrv kmxbudf testkmx rqlhost)

  # kmxsrv's sweep of staged rows nobody will consume, and the extender settings reaching the
  # database server; its KMXPATH is a directory of its own, so that it runs beside budf_test.
  rql_integration_test(orphan_sweep_test orphan_sweep_test.cpp)
  target_link_libraries(orphan_sweep_test PRIVATE udfapi_obj)
  target_compile_definitions(orphan_sweep_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                       SWEEP_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/sweep_kmx"
                                                       TESTKMX_LIB="$<TARGET_FILE:testkmx>"
                                                       BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(orphan_sweep_test kmxsrv kmxbudf testkmx rqlhost)
endif()
