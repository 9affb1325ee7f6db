# The administration library kmxbadm and the media client libraries called by an application
# (this test program) on a throw-away instance, with kmxsrv serving the database and the enable
# procedures, base procedures and base UDFs loaded by the database server from the test's
# KMXPATH (badm_kmx). A library built with the asan preset's sanitizers cannot be loaded into the
# database server, so the sanitizer build leaves this program out.
if(TARGET kmximage AND TARGET kmxvideo AND TARGET kmxaudio AND TARGET kmxvudf AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(badm_test badm_test.cpp)
  target_link_libraries(badm_test PRIVATE rqlapp kmxbsrv kmxbadm kmximage kmxvideo kmxaudio)
  target_compile_definitions(badm_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               BADM_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/badm_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(badm_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl kmxbrpc kmxiudf kmxiany kmxvudf vudf_thumbnail rqlhost)
endif()
