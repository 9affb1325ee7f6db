# The database migration (kmxmgrs called by name through the procedure CALL of the run-time, and
# its caller kmxmgr) on databases made as the previous version left them
# (migration/previous_version.sql and the rows the test writes). The test links the built
# libraries into migrate_kmx/lib, its KMXPATH. A library built with the asan preset's sanitizers
# cannot be loaded into the database server, so the sanitizer build leaves this program out.
if(TARGET kmxmgrs AND TARGET kmxmgr AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(migrate_test migrate_test.cpp)
  target_link_libraries(migrate_test PRIVATE rqlapp kmxbsrv kmxmgr kmxbadm kmximage kmxvexo)
  target_compile_definitions(migrate_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                  MIGRATE_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/migrate_kmx"
                                                  BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                  MIGRATION_SQL="${CMAKE_CURRENT_SOURCE_DIR}/migration/previous_version.sql"
                                                  BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
  add_dependencies(migrate_test kmxmgrs kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl kmxiudf kmxiany kmxvexo rqlhost rql kmxsrv)
endif()
