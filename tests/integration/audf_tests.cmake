# The audio UDF library kmxaudf inside the database server, with kmxsrv serving the database
# SNDDB, the audio enable procedures defining the functions and the enabled column's triggers
# completing the imports. The test links the built libraries into audf_kmx/lib, its KMXPATH.
# A library built with the asan preset's sanitizers cannot be loaded into the database server,
# so the sanitizer build leaves this program out.
if(TARGET kmxaudf AND TARGET kmxaenbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(audf_test audf_test.cpp)
  target_link_libraries(audf_test PRIVATE rqlapp kmxbsrv kmxtrace)
  target_compile_definitions(audf_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               AUDF_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/audf_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               KMXTRC_BIN="$<TARGET_FILE:kmxtrc>")
  add_dependencies(audf_test kmxsrv kmxbudf kmxbenbl kmxaenbl kmxaudf rqlhost kmxtrc)
endif()
