# The video UDF library kmxvudf inside the database server, with kmxsrv serving the database,
# the video enable procedures defining the functions and the enabled column's triggers completing
# the imports; clips made by ffmpeg; the image and audio UDFs beside them in one session. The test links the built libraries into vudf_kmx/lib, its
# KMXPATH. Libraries built with the asan preset's sanitizers cannot be loaded into the database
# server, so the sanitizer build leaves this program out.
if(TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxaudf AND TARGET kmxaenbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(vudf_test vudf_test.cpp)
  target_link_libraries(vudf_test PRIVATE rqlapp kmxbsrv kmxtrace)
  target_include_directories(vudf_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(vudf_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               VUDF_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/vudf_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               KMXTRC_BIN="$<TARGET_FILE:kmxtrc>")
  add_dependencies(vudf_test kmxsrv kmxbudf kmxbenbl kmxvenbl kmxvudf vudf_thumbnail kmxienbl kmxiudf kmxiany kmxaenbl kmxaudf rqlhost kmxtrc)
endif()
