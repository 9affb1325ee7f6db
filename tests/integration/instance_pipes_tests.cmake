# Instances of several owners sharing one pipe root, each with its request server kmxsrv
# (included by this directory's CMakeLists.txt).
if(TARGET kmxsrv)
  rql_integration_test(instance_pipes_test instance_pipes_test.cpp)
  target_compile_definitions(instance_pipes_test PRIVATE KMXSRV_PATH="$<TARGET_FILE:kmxsrv>")
  add_dependencies(instance_pipes_test kmxsrv rql)
endif()
