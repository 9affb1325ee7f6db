# entries.cmake: the CTest entries of one integration test program, made from the program's own
# list of tests once it is built (cmake -P, by the build; see rql_integration_entries in
# CMakeLists.txt). Each entry runs the program, and so makes its own throw-away instance.
#
#   NAME     the program's name
#   PROGRAM  the built program
#   SPEC     a file that sets split (whether the program runs as one entry per test suite) and
#            cuts (suite;parts;suite;parts...: suites run as several entries)
#   OUT      the file written: add_test() for each entry and the list rql_entries of their names
#
# A program that is not split runs as one entry named after it, with all its tests. A split
# program runs one entry per suite, NAME.Suite with the filter Suite.*, in the order of the list;
# a cut suite runs as NAME.Suite.1 to NAME.Suite.<parts>, its tests dealt out in turn (the first
# test to part 1, the second to part 2, ...), each part's filter naming its tests. A cut that
# names no suite of the program is written down as "# cut of no suite: ...", for the check
# entries_cover.cmake to report.
cmake_minimum_required(VERSION 3.25)
foreach(v NAME PROGRAM SPEC OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "entries.cmake: ${v} is not set")
  endif()
endforeach()
include("${SPEC}")

# An argument of add_test in the written file, taken as it stands.
function(bracket out text)
  set(${out} "[==[${text}]==]" PARENT_SCOPE)
endfunction()

set(text "# The CTest entries of ${NAME}, made by entries.cmake from its list of tests.\n")
bracket(program "${PROGRAM}")
set(names "")
if(NOT split)
  bracket(name "${NAME}")
  string(APPEND text "add_test(${name} ${program})\n")
  list(APPEND names "${NAME}")
else()
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
  endif()
  # The listing: a line "Suite." for each suite (a parameterised one "Prefix/Suite."), then its
  # tests indented by two spaces ("Name" or "Name/0"); what follows "  #" is a parameter's
  # description. Other lines (what main prints first) are no part of it.
  string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      set(tests_${key} "")
    elseif(suite AND line MATCHES "^  ([^ ]+)$")
      list(APPEND tests_${key} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests named no test:\n${listing}")
  endif()
  # The parts of each cut suite.
  list(LENGTH cuts ncuts)
  set(i 0)
  while(i LESS ncuts)
    list(GET cuts ${i} cut)
    math(EXPR j "${i} + 1")
    list(GET cuts ${j} parts)
    if(NOT parts MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${NAME}: the suite ${cut} is cut into \"${parts}\" parts")
    endif()
    string(MAKE_C_IDENTIFIER "${cut}" key)
    if(cut IN_LIST suites)
      set(parts_${key} ${parts})
    else()
      string(APPEND text "# cut of no suite: ${cut} ${parts}\n")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH tests_${key} count)
    set(parts 1)
    if(DEFINED parts_${key})
      set(parts ${parts_${key}})
    endif()
    if(parts GREATER count)
      set(parts ${count})
    endif()
    if(parts LESS_EQUAL 1)
      bracket(name "${NAME}.${suite}")
      bracket(filter "--gtest_filter=${suite}.*")
      string(APPEND text "add_test(${name} ${program} ${filter})\n")
      list(APPEND names "${NAME}.${suite}")
      continue()
    endif()
    foreach(part RANGE 1 ${parts})
      set(filter_${part} "")
    endforeach()
    set(at 0)
    foreach(test IN LISTS tests_${key})
      math(EXPR part "${at} % ${parts} + 1")
      if(filter_${part})
        string(APPEND filter_${part} ":")
      endif()
      string(APPEND filter_${part} "${test}")
      math(EXPR at "${at} + 1")
    endforeach()
    foreach(part RANGE 1 ${parts})
      bracket(name "${NAME}.${suite}.${part}")
      bracket(filter "--gtest_filter=${filter_${part}}")
      string(APPEND text "add_test(${name} ${program} ${filter})\n")
      list(APPEND names "${NAME}.${suite}.${part}")
    endforeach()
  endforeach()
endif()
string(REPLACE ";" "]==] [==[" listed "${names}")
string(APPEND text "set(rql_entries [==[${listed}]==])\n")
# Written whole, then put in place: a CTest run reading the old file sees it whole.
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
