# install_tree.cmake: included by the scripts that check an installed tree: installs the build
# tree BUILD_DIR into PREFIX (cmake --install) afresh, or stops the script with the reason.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed: ${err}")
endif()
