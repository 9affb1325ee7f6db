# The image UDF library kmxiudf inside the database server, with kmxsrv serving the database,
# the image enable procedures defining the functions and the enabled column's triggers
# completing the imports. The test links the built libraries into iudf_kmx/lib, its KMXPATH.
# A library built with the asan preset's sanitizers cannot be loaded into the database server,
# so the sanitizer build leaves this program out.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(iudf_test iudf_test.cpp)
  target_link_libraries(iudf_test PRIVATE rqlapp kmxbsrv kmxtrace kmxiany anyb_headers)
  target_include_directories(iudf_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(iudf_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               IUDF_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/iudf_kmx"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               KMXTRC_BIN="$<TARGET_FILE:kmxtrc>"
                                               APS2RAS_PATH="$<TARGET_FILE:aps2ras>"
                                               PID_FIXTURE_SCRIPT="${CMAKE_SOURCE_DIR}/anyb/velloran/tests/check_pid.py")
  add_dependencies(iudf_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxtrc aps2ras)
endif()

# The README's main job, run twice on a throw-away instance of its own (registry, pipe root and
# instance directory), through the installed build.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  add_test(NAME iudf_main_job COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/iudf_main_job.sh ${CMAKE_SOURCE_DIR}
                                      ${CMAKE_BINARY_DIR})
  set_tests_properties(iudf_main_job PROPERTIES LABELS integration TIMEOUT 900)
endif()
