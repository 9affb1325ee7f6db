# Shot catalogs of kmxshot on a throw-away instance, with kmxsrv serving a database enabled for
# images and video; the clip comes from tests/support/shot_clips.py. Libraries built with the
# sanitizers cannot be loaded into the database server, so the sanitizer build leaves it out.
if(TARGET kmxshot AND TARGET kmxvudf AND TARGET kmxiudf AND TARGET kmxsrv AND TARGET rqlhost AND NOT KMX_SANITIZE)
  rql_integration_test(shot_catalog_test shot_catalog_test.cpp)
  target_link_libraries(shot_catalog_test PRIVATE kmxshot kmxvideo kmximage kmxbadm rqlapp kmxbsrv)
  target_include_directories(shot_catalog_test PRIVATE ${CMAKE_SOURCE_DIR}/nbase/tests/procs)
  target_compile_definitions(shot_catalog_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                                        SHOT_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/shot_kmx"
                                                        BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                                        KMX_SHOTLS="$<TARGET_FILE:kmxshotls>"
                                                        BND_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd"
                                                        KMX_SHOT_CLIPS="${CMAKE_SOURCE_DIR}/tests/support/shot_clips.py"
                                                        KMX_SHOT_CLIP_DIR="${CMAKE_BINARY_DIR}/fixtures/shot")
  add_dependencies(shot_catalog_test kmxsrv kmxbudf kmxbenbl kmxvenbl kmxvudf vudf_thumbnail kmxienbl kmxiudf kmxiany
                   rqlhost kmxshotls)
  set_target_properties(shot_catalog_test PROPERTIES RQL_ENTRY_TIMEOUT 900)
endif()
