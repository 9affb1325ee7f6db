# gtest_listing.cmake: gtest_listed(out program filter), the tests a GoogleTest program lists
# with --gtest_list_tests and the filter (all of them when it is empty), as Suite.Name, in *out.
# Included by entries.cmake and entries_cover.cmake.
#
# The listing: a line "Suite." for each suite (a parameterised one "Prefix/Suite."), then its
# tests indented by two spaces ("Name" or "Name/0"); what follows "  #" describes a parameter.
# Other lines (what main prints first) are no part of it.
function(gtest_listed out program filter)
  set(args --gtest_list_tests)
  if(NOT filter STREQUAL "")
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${program}" ${args} OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} ${args} failed (${status}):\n${errors}")
  endif()
  string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(tests "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ ]+)$")
      list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${tests}" PARENT_SCOPE)
endfunction()
