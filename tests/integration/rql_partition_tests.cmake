# Partitioning and nodes on a throw-away instance (included by this directory's CMakeLists.txt):
# PARTITION against sqluihsh (librqlsuba), node groups, NODENUMBER after a redistribution, the
# node file commands of rql and the program rql_all.
if(TARGET rqlsuba AND TARGET rql_all)
  rql_integration_test(rql_partition_test rql_partition_test.cpp)
  target_link_libraries(rql_partition_test PRIVATE rqlsuba_obj rql_partition_hash)
  target_compile_definitions(rql_partition_test PRIVATE RQL_ALL_PATH="$<TARGET_FILE:rql_all>")
  add_dependencies(rql_partition_test rql_all rqlhost)
endif()
