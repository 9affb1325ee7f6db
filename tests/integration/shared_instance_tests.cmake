# Users sharing one instance: what one user tries with the names of schemas (made with trailing
# blanks, in another case, by a rename, at the head of another role's path, through rql sql and
# straight through the server's socket) against another user's enabled image tables, with kmxsrv
# serving the database, the image enable procedures and the catalog procedures loaded by the
# database server; the second and third users are accounts of this machine (root only). Left out
# of sanitizer builds, whose libraries the database server cannot load.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxqrpc AND TARGET kmxqapi AND TARGET kmxsrv AND TARGET rqlhost
   AND NOT KMX_SANITIZE)
  rql_integration_test(shared_instance_test shared_instance_test.cpp)
  target_link_libraries(shared_instance_test PRIVATE rqlapp kmxbsrv)
  target_compile_definitions(shared_instance_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                           SHARED_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/shared_kmx"
                                                           BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                           BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(shared_instance_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxqapi kmxscis
                   kmxqrpc kmxbrpc kmxbadm kmximage kmxvexo)
endif()
