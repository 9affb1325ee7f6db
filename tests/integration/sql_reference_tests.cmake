# The examples of docs/SQL.md run as the page gives them (included by this directory's
# CMakeLists.txt), on a throw-away instance with the database IMGDEMO enabled for the three
# media kinds and the request server serving it. Sanitizer builds cannot load the libraries into
# the database server, so they leave this program out.
if(TARGET kmxqapi AND TARGET kmxqrpc AND TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxaudf AND TARGET kmxaenbl
   AND TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(sql_reference_test sql_reference_test.cpp)
  target_link_libraries(sql_reference_test PRIVATE kmxbsrv kmxbcmn kmxclslib rqlapp)
  target_compile_definitions(sql_reference_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                        SQLREF_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/sqlref_kmx"
                                                        BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                        BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd"
                                                        SQL_PAGE="${CMAKE_SOURCE_DIR}/docs/SQL.md")
  add_dependencies(sql_reference_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi kmxscis
                   kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo kmxaenbl kmxaudf kmxvenbl kmxvudf vudf_thumbnail)
endif()
