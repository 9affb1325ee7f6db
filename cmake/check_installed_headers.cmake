# check_installed_headers.cmake: installs the build tree into PREFIX (cmake --install) and
# compiles every header the install put into PREFIX/include on its own, once as C and once as
# C++, with nothing but PREFIX/include on the include path: a header that needs another one
# the install does not put there fails here.
#
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<directory> -DCC=<C compiler> -DCXX=<C++ compiler>
#         -P check_installed_headers.cmake
foreach(var BUILD_DIR PREFIX CC CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_installed_headers: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

file(GLOB headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*.h)
if(NOT headers)
  message(FATAL_ERROR "the install put no header into ${PREFIX}/include")
endif()
set(work ${PREFIX}/header_check)
file(MAKE_DIRECTORY ${work})
set(failed "")
foreach(h IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${h} stem)
  # Each language: the compiler, its standard and the suffix of the one-line unit.
  foreach(lang c cpp)
    if(lang STREQUAL "c")
      set(compiler ${CC})
      set(std -std=c11)
    else()
      set(compiler ${CXX})
      set(std -std=c++17)
    endif()
    set(unit ${work}/${stem}.${lang})
    file(WRITE ${unit} "#include \"${h}\"\n")
    execute_process(COMMAND ${compiler} ${std} -Wall -Werror -fsyntax-only -I${PREFIX}/include ${unit}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      list(APPEND failed "${h} (${lang})")
      message("${h} does not compile alone as ${lang}:\n${out}")
    endif()
  endforeach()
endforeach()
list(LENGTH headers count)
if(failed)
  message(FATAL_ERROR "installed headers that do not compile alone: ${failed}")
endif()
message("${count} installed headers compile alone in C and in C++")
