# What an enabled user table takes and refuses (TRUNCATE, a handle without its trailing blanks, the
# catalog's files at disable), with image, video and audio columns, on a throw-away instance with
# kmxsrv (included by this directory's CMakeLists.txt). Sanitizer builds cannot load the libraries
# into the database server.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxaudf AND TARGET kmxaenbl
   AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(enabled_table_test enabled_table_test.cpp)
  target_link_libraries(enabled_table_test PRIVATE rqlapp kmxbsrv kmxclslib kmxvexo)
  target_include_directories(enabled_table_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(enabled_table_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                         ENABLED_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/enabled_kmx"
                                                         BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(enabled_table_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany kmxvenbl kmxvudf kmxaenbl
                   kmxaudf vudf_thumbnail rqlhost)
endif()
