# Helpers shared by every directory's CMakeLists.txt.

# kmx_add_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...])
# Builds one GoogleTest program and registers each of its tests with CTest.
function(kmx_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A sanitizer build poisons the shadow of every large block it maps and frees: tests that
  # allocate much run several times slower there, so they get more time.
  if(KMX_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()

# kmx_deliverable(name): counts target `name` among what the project delivers (libraries,
# programs, server modules). The target `kmx_code` builds them all and nothing else: every
# source of ours without the tests, benchmarks and fuzz harnesses.
function(kmx_deliverable name)
  set_property(GLOBAL APPEND PROPERTY KMX_DELIVERABLES ${name})
endfunction()

# kmx_shared_library(name OBJECTS obj1 obj2 LIBS dep1 dep2)
# A deliverable shared library made of object libraries, installed into lib/.
function(kmx_shared_library name)
  cmake_parse_arguments(L "" "" "OBJECTS;LIBS" ${ARGN})
  add_library(${name} SHARED)
  # Linking an object library directly puts its objects into this library; consumers of
  # this library get its include directories but not a second copy of the objects.
  target_link_libraries(${name} PUBLIC ${L_OBJECTS} ${L_LIBS})
  # The database server loads many of our libraries into one global symbol scope, and
  # several export the same helper names: a library's calls to its own functions bind
  # to its own definitions, never to a same-named function another library brought in.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
  install(TARGETS ${name} LIBRARY DESTINATION lib)
  kmx_deliverable(${name})
endfunction()

# kmx_program(name SOURCES ... LIBS ...): a deliverable program installed into bin/.
function(kmx_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  kmx_deliverable(${name})
endfunction()

# kmx_fuzz_target(name SOURCES ... LIBS ... CORPUS dir)
# With KMX_FUZZ: a libFuzzer program. Always: a replay program that CTest runs over the
# corpus directory, so saved inputs (crashes once found, interesting cases) stay covered.
function(kmx_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KMX_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  endif()
  add_executable(${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${F_CORPUS})
endfunction()
