# The administration library kmxbadm and the media client libraries called by an application
# (this test program) on a throw-away instance, with kmxsrv serving the database and the enable
# procedures, base procedures and base UDFs loaded by the database server from the test's
# KMXPATH (badm_kmx). A library built with the asan preset's sanitizers cannot be loaded into the
# database server, so the sanitizer build leaves this program out.
if(TARGET kmximage AND TARGET kmxvideo AND TARGET kmxaudio AND TARGET kmxvudf AND TARGET kmxaudf AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(badm_test badm_test.cpp)
  target_link_libraries(badm_test PRIVATE rqlapp kmxbsrv kmxbadm kmximage kmxvideo kmxaudio)
  target_compile_definitions(badm_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               BADM_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/badm_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd"
                                               GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden"
                                               # the application of ApplicationBuiltFromTheInstalledTree,
                                               # compiled by the test against an installed tree
                                               BUILD_DIR="${CMAKE_BINARY_DIR}" CMAKE_PROGRAM="${CMAKE_COMMAND}"
                                               C_COMPILER="${CMAKE_C_COMPILER}"
                                               APP_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/badm_app.c")
  add_dependencies(badm_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl kmxbrpc kmxiudf kmxiany kmxvudf kmxaudf
                  vudf_thumbnail rqlhost)
endif()

# The same libraries with the supervisor kmxssd running (started as ssd_test.cpp starts it): the
# server control through the library, read back with the console kmxc and rql sql.
if(TARGET kmximage AND TARGET kmxaudio AND TARGET kmxssd AND TARGET kmxc AND TARGET rqlext AND TARGET rqlextb
   AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(badm_ssd_test badm_ssd_test.cpp)
  target_link_libraries(badm_ssd_test PRIVATE rqlapp kmxbsrv kmxos kmxbadm kmximage kmxaudio)
  target_compile_definitions(
    badm_ssd_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>" KMXSSD_PATH="$<TARGET_FILE:kmxssd>"
                          KMXC_PATH="$<TARGET_FILE:kmxc>" RQLEXT_PATH="$<TARGET_FILE:rqlext>"
                          BADM_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/badm_ssd_kmx"
                          BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                          BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(badm_ssd_test kmxssd kmxc rqlext rqlextb kmxsrv kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl kmxbrpc kmxiudf
                   kmxiany kmxvudf vudf_thumbnail rqlhost)
endif()
