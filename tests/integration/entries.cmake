# entries.cmake: the CTest entries of one integration test program, made from the program's own
# list of tests once it is built (cmake -P, by the build; see rql_integration_entries in
# CMakeLists.txt). Each entry runs the program, and so makes its own throw-away instance.
#
#   NAME     the program's name
#   PROGRAM  the built program
#   SPEC     a file that sets parts, the number of entries the program runs as
#   OUT      the file written: add_test() for each entry and the list rql_entries of their names
#
# A program of one part runs as one entry named after it, with all its tests. A program of n
# parts runs as the entries NAME.1 to NAME.n: its tests, in the order it lists them, are dealt
# out in turn (the first to part 1, the second to part 2, ...), and each part's filter names
# its tests. A test added later is dealt out with the others.
cmake_minimum_required(VERSION 3.25)
foreach(v NAME PROGRAM SPEC OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "entries.cmake: ${v} is not set")
  endif()
endforeach()
include("${SPEC}")
include("${CMAKE_CURRENT_LIST_DIR}/gtest_listing.cmake")
if(NOT parts MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "entries.cmake: ${NAME} has \"${parts}\" parts")
endif()

set(text "# The CTest entries of ${NAME}, made by entries.cmake from its list of tests.\n")
set(program "[==[${PROGRAM}]==]")
set(names "")
if(parts EQUAL 1)
  string(APPEND text "add_test([==[${NAME}]==] ${program})\n")
  list(APPEND names "${NAME}")
else()
  gtest_listed(tests "${PROGRAM}" "")
  list(LENGTH tests count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests named no test")
  endif()
  if(parts GREATER count)
    set(parts ${count})
  endif()
  foreach(part RANGE 1 ${parts})
    set(filter_${part} "")
  endforeach()
  set(at 0)
  foreach(test IN LISTS tests)
    math(EXPR part "${at} % ${parts} + 1")
    if(filter_${part})
      string(APPEND filter_${part} ":")
    endif()
    string(APPEND filter_${part} "${test}")
    math(EXPR at "${at} + 1")
  endforeach()
  foreach(part RANGE 1 ${parts})
    string(APPEND text "add_test([==[${NAME}.${part}]==] ${program} [==[--gtest_filter=${filter_${part}}]==])\n")
    list(APPEND names "${NAME}.${part}")
  endforeach()
endif()
string(REPLACE ";" "]==] [==[" listed "${names}")
string(APPEND text "set(rql_entries [==[${listed}]==])\n")
# Written whole, then put in place: a CTest run reading the old file sees it whole.
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
