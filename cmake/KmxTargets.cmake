# Helpers shared by every directory's CMakeLists.txt.

# The settings the image query engine reads from the environment (its Zvgetenv names).
set(KMX_ENGINE_SETTINGS
    VexoImagePath VexoMaskPath VexoTextPath VexoSketchPath VexoShapePath VexoConnectMode
    VexoDatabaseName VexoConnectClass VexoServerPort VexoServerHost VexoMTMmetricType
    VexoColorDistSigma VexoColorHistString VexoNumberOfColors VexoWriteFullSizeObjectMask
    VexoMaskImageFormat VexoTAMethod VexoRWeightMethod VexoRWeightValue)

# Every setting of the product that a caller's environment may hold: the instance, registry,
# pipe and path settings, the request server's, the media directories (the server passes on
# every RQLMM..., RQLIMAGE..., RQLAUDIO... and RQLVIDEO... variable), the conversion library's
# and the engine's. Every test runs without them, so that the suite finds the same with or
# without them in the caller's environment; a test that wants one sets it itself. A name ending
# in "*" stands for every variable it begins; RQL_TEST_KEEP is the throw-away instance's own
# switch (tests/integration/rql_fixture.cpp), not a product setting.
set(KMX_PRODUCT_SETTINGS
    KMX* RQL* Vexo* VELLORAN_* TALLPATH PSFILES JPEG_QUALITY JPEG_PROGRESSIVE TIFF_BYTEORDER
    TIFF_SINGLESTRIP TIFF_FILLORDER PDF_THUMB AFP_DPI HALFTONE_PSIZE MAKEPIDS)
# The same settings named one by one, for CTest's ENVIRONMENT_MODIFICATION, which knows no
# patterns: what programs of ours read through getenv, and the media directories of the tests.
set(KMX_PRODUCT_SETTING_NAMES
    ${KMX_ENGINE_SETTINGS}
    KMXADMGROUP KMXPATH KMXPIPEGROUP KMXPIPEROOT KMXTRACE KMX_ITRACE KMX_UDFSQL_ROAD KMXSRV_LOCKTIMEOUT
    KMXSRV_MAXCLIENTS KMXSRV_PACKETTIME KMXSRV_POOLIDLE KMXSRV_POOLMAX KMXSRV_POOLMIN KMXSRV_POOLWAIT
    KMXSRV_RECEIVEMB KMXSRV_SWEEPINTERVAL KMXSRV_TRACE RQLINSTANCE RQLREGISTRY RQLDBDFT RQLCLP RQLEXT_TRACE
    RQLNODE RQLMMPATH RQLMMSTORE RQLMMEXPORT RQLMMTEMP RQLMMTOP RQLMMDATAPATH RQLMMCATALOGDELAY
    RQLMMREDISTPAUSE RQLMMREDISTSTOP RQLIMAGEPATH RQLIMAGESTORE RQLIMAGEEXPORT RQLIMAGETEMP
    RQLIMAGEMAXPIXELS RQLIMAGEBROWSER RQLAUDIOPATH RQLAUDIOSTORE RQLAUDIOEXPORT RQLAUDIOTEMP RQLAUDIOPLAYER
    RQLVIDEOPATH RQLVIDEOSTORE RQLVIDEOEXPORT RQLVIDEOTEMP RQLVIDEOPLAYER TALLPATH PSFILES JPEG_QUALITY
    JPEG_PROGRESSIVE TIFF_BYTEORDER TIFF_SINGLESTRIP TIFF_FILLORDER PDF_THUMB AFP_DPI HALFTONE_PSIZE MAKEPIDS
    VELLORAN_WIDTH VELLORAN_HEIGHT VELLORAN_NOCENTER VELLORAN_GIF_TRANSPARENCY)

# kmx_clear_product_settings_in(target): target, a test program, removes KMX_PRODUCT_SETTINGS
# from its environment before any initialiser of its own runs (tests/support/
# clear_engine_settings.cpp, compiled once as the object library kmx_clear_settings of
# tests/support/CMakeLists.txt), also when run by hand. An object library given to it passes
# that object on to every program that links it.
function(kmx_clear_product_settings_in target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    target_link_libraries(${target} INTERFACE $<TARGET_OBJECTS:kmx_clear_settings>)
  else()
    target_link_libraries(${target} PRIVATE kmx_clear_settings)
  endif()
endfunction()

# The ENVIRONMENT_MODIFICATION entries that clear them, joined by sep.
function(kmx_engine_settings_cleared out sep)
  set(mods "")
  foreach(v IN LISTS KMX_PRODUCT_SETTING_NAMES)
    if(mods)
      string(APPEND mods "${sep}")
    endif()
    string(APPEND mods "${v}=unset:")
  endforeach()
  set(${out} "${mods}" PARENT_SCOPE)
endfunction()

# kmx_clear_engine_settings(): every test the calling directory's CMakeLists.txt (with the
# files it includes) added so far runs without the engine's settings. Call it at its end.
function(kmx_clear_engine_settings)
  kmx_engine_settings_cleared(mods ";")
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${mods}")
  endif()
endfunction()

# kmx_add_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...] [FIXTURES name])
# Builds one GoogleTest program and registers each of its tests with CTest, without the
# engine's settings in their environment; FIXTURES: the CTest fixture every test requires
# (a test made with FIXTURES_SETUP of that name runs before them).
function(kmx_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;FIXTURES" "SOURCES;LIBS;ENV" ${ARGN})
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
  # The discovered tests take no list of environment changes: the program clears the
  # product's settings itself before main.
  kmx_clear_product_settings_in(${T_NAME})
  set(fixtures)
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}" ${fixtures})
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
  add_executable(${name}_replay ${F_SOURCES})
  target_link_libraries(${name}_replay PRIVATE fuzz_replay_main ${F_LIBS})
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${F_CORPUS})
  kmx_clear_engine_settings()
endfunction()

# kmx_library_in(name dir): a test or benchmark library made in dir, away from the tree's
# lib/, and never installed. It keeps the path CMake computes from dir to the libraries it
# links instead of the install tree's, and has no install path to be padded to.
function(kmx_library_in name dir)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir} BUILD_WITH_INSTALL_RPATH OFF
                                           INSTALL_RPATH "")
endfunction()

# kmx_build_test_programs(): called once, at the end of the top-level CMakeLists.txt, when every
# target exists. Every GoogleTest program (an executable linking GTest::gtest_main) gets two
# things that only shorten the build:
# - its own sources, those in a tests/ directory, are compiled at -O1 in an optimised build.
#   The product code they test keeps the build's level (-O3 in Release): it comes from the
#   libraries the program links, and a product source listed in a test program stays as it is.
# - with GCC, those sources share one precompiled header of GoogleTest and of the standard
#   headers the tests use most, built once (target kmx_test_pch) with exactly their flags. GCC
#   takes a precompiled header only when the flags agree (-O level, -fPIE); CMake passes
#   -Winvalid-pch, which -Werror makes an error, so a disagreement stops the build rather than
#   losing the speed without a word.
function(kmx_build_test_programs)
  set(opt "$<$<NOT:$<CONFIG:Debug>>:-O1>")
  set(use_pch OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(use_pch ON)
    add_library(kmx_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_pch.cpp)
    # The programs are executables: -fPIE, as CMake gives their sources, not an object
    # library's -fPIC.
    set_target_properties(kmx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kmx_test_pch PRIVATE -fPIE ${opt})
    target_link_libraries(kmx_test_pch PRIVATE GTest::gtest Threads::Threads)
    set(headers
        <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <fstream>
        <functional> <map> <memory> <set> <sstream> <string> <thread> <vector>)
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(kmx_test_pch PRIVATE ${headers})
  endif()
  get_property(programs GLOBAL PROPERTY KMX_TEST_PROGRAMS)
  foreach(t IN LISTS programs)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_tree)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      if(in_tree AND NOT in_build AND rel MATCHES "(^|/)tests/.*\\.cpp$")
        get_property(options SOURCE ${path} TARGET_DIRECTORY ${t} PROPERTY COMPILE_OPTIONS)
        if(NOT opt IN_LIST options)
          set_property(SOURCE ${path} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS ${opt})
        endif()
      else()
        set_property(SOURCE ${path} TARGET_DIRECTORY ${t} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    if(use_pch)
      target_precompile_headers(${t} REUSE_FROM kmx_test_pch)
    endif()
  endforeach()
endfunction()

# Counts every GoogleTest program of the tree for kmx_build_test_programs.
function(kmx_collect_test_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest_main" IN_LIST libs)
        set_property(GLOBAL APPEND PROPERTY KMX_TEST_PROGRAMS ${t})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kmx_collect_test_programs(${sub})
  endforeach()
endfunction()
