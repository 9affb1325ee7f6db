# The instance tools on profile-only instances and, for the administrator's road, on an RQL
# instance of their own with the supervisor kmxssd started through rql_all (included by this
# directory's CMakeLists.txt). KMXPATH is the build directory: the test environment copies its
# bin/ and lib/ where the instance owner can read them, as an installed tree.
rql_integration_test(instance_tools_test instance_tools_test.cpp)
target_link_libraries(instance_tools_test PRIVATE kmxos)
target_compile_definitions(instance_tools_test PRIVATE TOOLS_KMXPATH="${CMAKE_BINARY_DIR}")
add_dependencies(instance_tools_test kmxicrt kmxidrop kmxset kmxstart kmxstop kmxilist kmxssd kmxc kmxsrv rql_all
                 rqlreg rql)
# Every installed program is asked for its help and given a word it does not take.
add_dependencies(instance_tools_test ZvDumpDb any2any kmxahndl kmxcoll kmxrhndl kmxmkdbm kmxshotls kmxtrc rqlext
                 rqlextb rqlextrc)
if(TARGET aps2ras)
  add_dependencies(instance_tools_test aps2ras)
endif()

# README.md's blocks of the administrator's section and of the ordinary user's part, run as
# written (as root, in a mount namespace of their own; skipped otherwise) through an installed
# copy of this build.
if(NOT KMX_SANITIZE)
  add_test(NAME readme_admin_road COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/readme_admin_road.sh ${CMAKE_SOURCE_DIR}
                                          ${CMAKE_BINARY_DIR})
  set_tests_properties(readme_admin_road PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
