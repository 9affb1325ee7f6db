# The command line processor rqlext with its back end rqlextb on a throw-away instance, with
# kmxsrv serving the database and the enable procedures loaded by the database server from the
# test's KMXPATH (clp_kmx). Left out of the sanitizer build, whose libraries the database server
# cannot load.
if(TARGET rqlext AND TARGET rqlextb AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(clp_test clp_test.cpp)
  target_compile_definitions(clp_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                              RQLEXT_PATH="$<TARGET_FILE:rqlext>"
                                              CLP_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/clp_kmx"
                                              BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                              BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  target_include_directories(clp_test PRIVATE ${CMAKE_SOURCE_DIR}/command)
  target_link_libraries(clp_test PRIVATE kmxbsrv kmxbcmn kmxos)
  add_dependencies(clp_test rqlext rqlextb kmxsrv kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl kmxbrpc kmxiudf kmxiany kmxvudf kmxmgrs kmxvexo
                   rqlhost)
endif()
