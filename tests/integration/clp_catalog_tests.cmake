# The image-query catalog commands of rqlext and rqlextb against a throw-away instance: a
# database enabled for images with bar images in BARS.PICS, the request server serving it, the
# catalog procedures loaded by the database server. Left out of sanitizer builds, whose
# libraries the database server cannot load.
if(TARGET rqlext AND TARGET rqlextb AND TARGET kmxzvapi AND TARGET kmxqqry AND TARGET kmxqrpc AND TARGET kmxiudf AND TARGET kmxienbl
   AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  # An application of an ordinary user (C, the installed headers only): a catalog made through
  # the catalog administration API, and searches by a buffer and a client file example.
  rql_c_application(catalogue_user_app catalogue_user_app.c)
  target_link_libraries(catalogue_user_app PRIVATE kmxqqry kmxzvapi kmximage rqlapp)

  rql_integration_test(clp_catalog_test clp_catalog_test.cpp)
  target_link_libraries(clp_catalog_test PRIVATE kmxbsrv kmxbcmn kmxclslib kmxos rqlapp)
  target_compile_definitions(clp_catalog_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                      RQLEXT_PATH="$<TARGET_FILE:rqlext>"
                                                      RQLEXTB_PATH="$<TARGET_FILE:rqlextb>"
                                                      CATALOGUE_USER_APP_PATH="$<TARGET_FILE:catalogue_user_app>"
                                                      CLPCAT_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/clpcat_kmx"
                                                      BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                      BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(clp_catalog_test catalogue_user_app rqlext rqlextb kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi
                   kmxscis kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo)
endif()
