# run_with_installed_tree.cmake: installs the build tree into PREFIX (cmake --install), puts
# PREFIX/bin first on PATH, as the README's install step has a user set it, and runs each
# test program of RUNS there: the suite must give the same answers whatever product tree
# stands on its caller's PATH. RUNS is a list of "<program>|<gtest filter>" entries.
#
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<directory> "-DRUNS=<program>|<filter>;..."
#         -P run_with_installed_tree.cmake
foreach(var BUILD_DIR PREFIX RUNS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_with_installed_tree: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)
if(NOT EXISTS ${PREFIX}/bin)
  message(FATAL_ERROR "the install put no bin/ into ${PREFIX}")
endif()

set(failed "")
foreach(run IN LISTS RUNS)
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 program)
  list(GET parts 1 filter)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${PREFIX}/bin:$ENV{PATH}" ${program}
                          --gtest_filter=${filter}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("${out}")
    list(APPEND failed "${program} (${filter})")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(failed)
  message(FATAL_ERROR "with ${PREFIX}/bin first on PATH these failed: ${failed}")
endif()
