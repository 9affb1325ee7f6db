# Redistribution of the image-query catalogs on a throw-away instance (included by this
# directory's CMakeLists.txt): the bar images catalogued by kmxsrv, nodes added and the default
# group redistributed, the procedure of kmxrdist called through the run-time's CALL, its step
# programs run by rql_all. Sanitizer builds cannot load the libraries into the database server,
# so they leave this program out.
if(TARGET kmxrdist AND TARGET kmxrd AND TARGET kmxrdnod AND TARGET kmxiudf AND TARGET kmxienbl AND TARGET kmxsrv AND TARGET rqlhost
   AND TARGET rql_all AND TARGET rqlext AND TARGET rqlextb AND NOT KMX_SANITIZE)
  # redist_nodes_test: the same with the extender data path set, catalogs kept per node.
  foreach(t redist_test redist_nodes_test)
    rql_integration_test(${t} ${t}.cpp)
    # rqlext and its back end run the redistribution as an administrator runs it.
    target_compile_definitions(${t} PRIVATE RQLEXT_PATH="$<TARGET_FILE:rqlext>")
    add_dependencies(${t} rqlext rqlextb)
    target_link_libraries(${t} PRIVATE rqlapp kmxbsrv kmxclslib kmxvexo kmxrd kmximage)
    # The steps' own helpers (handle node field, file names, counters) plant what an interrupted
    # add step leaves.
    target_link_libraries(${t} PRIVATE redist_frame_obj redist_steps_obj kmxrql kmxbcmn rqlcli kmxos)
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/redist)
    target_compile_definitions(${t} PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>"
                                            REDIST_KMXPATH="${CMAKE_CURRENT_BINARY_DIR}/${t}_kmx"
                                            BUILT_LIB_DIR="$<TARGET_FILE_DIR:kmxbudf>"
                                            KMXMKDBM_PATH="$<TARGET_FILE:kmxmkdbm>"
                                            KMXCOLL_PATH="$<TARGET_FILE:kmxcoll>"
                                            KMXRHNDL_PATH="$<TARGET_FILE:kmxrhndl>"
                                            KMXAHNDL_PATH="$<TARGET_FILE:kmxahndl>"
                                            RQL_ALL_PATH="$<TARGET_FILE:rql_all>"
                                            BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
    add_dependencies(${t} kmxsrv kmxbudf kmxbenbl kmxienbl kmxiudf kmxiany rqlhost kmxvexo kmxrdist kmxrdnod
                     kmxmkdbm kmxcoll kmxrhndl kmxahndl rql_all)
  endforeach()
endif()

# The client entry on an instance of one node (its own instance): refused before the server
# runs anything.
if(TARGET kmxrd)
  rql_integration_test(redist_caller_test redist_caller_test.cpp)
  target_link_libraries(redist_caller_test PRIVATE rqlapp kmxrd kmximage)
  target_include_directories(redist_caller_test PRIVATE ${CMAKE_SOURCE_DIR}/redist)
  target_compile_definitions(redist_caller_test PRIVATE BIND_FILE_DIR="${CMAKE_SOURCE_DIR}/platform/rql/app/bnd")
endif()
