# install_into_server.cmake: copies the rqlhost module and its extension files into the
# PostgreSQL server's directories, each through a temporary name and a rename so that a server
# loading the module meanwhile never sees half a file. Skips with a note when not writable.
# Inputs: MODULE, PKGLIBDIR, EXTDIR, FILES (list).
function(copy_in src dir)
  get_filename_component(name ${src} NAME)
  file(COPY_FILE ${src} ${dir}/.${name}.tmp RESULT rc)
  if(NOT rc EQUAL 0)
    message(STATUS "rqlhost: not copied into ${dir} (${rc}); install it as root")
    return()
  endif()
  file(RENAME ${dir}/.${name}.tmp ${dir}/${name})
endfunction()
copy_in(${MODULE} ${PKGLIBDIR})
foreach(f IN LISTS FILES)
  copy_in(${f} ${EXTDIR})
endforeach()
