# The enable procedures of the media extenders (kmxienbl, kmxaenbl, kmxvenbl over the enable core kmxbenbl) called
# by name through the procedure CALL of the run-time, with kmxsrv serving the database and the
# base UDFs of kmxbudf (included by this directory's CMakeLists.txt). The test links the built
# libraries and the test media library of the base UDF test into enbl_kmx/lib, its KMXPATH.
# A library built with the asan preset's sanitizers cannot be loaded into the database server,
# so the sanitizer build leaves this program out.
if(TARGET kmxienbl AND TARGET kmxaenbl AND TARGET kmxvenbl AND TARGET testkmx AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(enbl_test enbl_test.cpp)
  # The migration exports are called in this process on a direct connection.
  target_link_libraries(enbl_test PRIVATE rqlapp kmxbsrv kmxbenbl kmxienbl)
  target_compile_definitions(enbl_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                               ENBL_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/enbl_kmx"
                                               TESTKMX_LIB="$<TARGET_FILE:testkmx>"
                                               BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                               ENBL_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden/enbl")
  add_dependencies(enbl_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxaenbl kmxvenbl testkmx rqlhost)
endif()
