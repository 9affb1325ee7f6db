# The client query and catalog administration APIs (kmxzvapi, kmxqqry over kmxsci) in the
# application's process against a throw-away instance (included by this directory's
# CMakeLists.txt): a database enabled for images with the bar images in BARS.PICS, the request
# server serving it, the catalog and query procedures loaded by the database server. The
# application program qqry_app (C, the installed headers only) is the second application and
# the one that dies. Sanitizer builds cannot load those libraries into the database server, so
# they leave this program out.
if(TARGET kmxqqry AND TARGET kmxzvapi AND TARGET kmxqapi AND TARGET kmxqrpc AND TARGET kmxiudf AND TARGET kmxienbl
   AND TARGET kmxsrv AND TARGET rqlhost AND TARGET ZvDumpDb AND NOT KMX_SANITIZE)
  rql_c_application(qqry_app qqry_app_main.c)
  target_link_libraries(qqry_app PRIVATE kmxqqry rqlapp)

  rql_integration_test(qqry_test qqry_test.cpp qqry_app.c)
  target_link_libraries(qqry_test PRIVATE kmxqqry kmxzvapi kmxsci kmximage kmxbadm kmxbsrv kmxclslib rqlapp)
  target_compile_definitions(qqry_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               QQRY_APP_PATH="$<TARGET_FILE:qqry_app>"
                                               ZVDUMPDB_PATH="$<TARGET_FILE:ZvDumpDb>"
                                               QQRY_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/qqry_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd"
                                               # the README's link lines, run against an installed tree
                                               README_PATH="${CMAKE_SOURCE_DIR}/README.md"
                                               READMEAPP_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/readme_zv_app.c"
                                               BADM_APP_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/badm_app.c"
                                               BUILD_DIR="${CMAKE_BINARY_DIR}" CMAKE_PROGRAM="${CMAKE_COMMAND}")
  add_dependencies(qqry_test qqry_app ZvDumpDb kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi kmxscis
                   kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo)
endif()
