# The names of ours made from the clock (metadata table suffixes, column and catalog trigger
# stamps): enables and catalog creates started together on connections of their own, and names
# taken by another session, with kmxsrv serving a database enabled for images, audio and video
# (included by this directory's CMakeLists.txt). Sanitizer builds cannot load the libraries into
# the database server.
if(TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxvudf AND TARGET kmxvenbl AND TARGET kmxaudf AND TARGET kmxaenbl
   AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(clock_names_test clock_names_test.cpp)
  target_link_libraries(clock_names_test PRIVATE rqlapp kmxbsrv kmxclslib)
  target_include_directories(clock_names_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(clock_names_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                      CLOCK_NAMES_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/clock_names_kmx"
                                                      BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>")
  add_dependencies(clock_names_test kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany kmxvenbl kmxvudf kmxaenbl
                   kmxaudf vudf_thumbnail rqlhost)
endif()
