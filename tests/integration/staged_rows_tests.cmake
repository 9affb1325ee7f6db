# The rows an import or a change stages are its own user's and statement's: another user's roads
# through her own enabled image, video and audio tables (the column's identity check disabled,
# dropped or followed by a trigger of hers, DeleteData by hand) while a load of the first user's
# waits between its rows, on a throw-away instance with kmxsrv; the users are accounts of this
# machine (root only). Sanitizer builds cannot load the libraries into the database server.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxaudf AND TARGET kmxaenbl
   AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(staged_rows_test staged_rows_test.cpp)
  target_link_libraries(staged_rows_test PRIVATE rqlapp kmxbsrv)
  target_include_directories(staged_rows_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(staged_rows_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                       STAGED_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/staged_kmx"
                                                       BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(staged_rows_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany kmxvenbl kmxvudf kmxaenbl
                   kmxaudf vudf_thumbnail rqlhost)
endif()
