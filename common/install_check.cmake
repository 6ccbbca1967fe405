# Installs the build with DESTDIR into a scratch directory and checks the layout the resource
# types rely on: <prefix>/<service>/bin with the service's programs, <prefix>/<service>/etc with
# its resource type file and <prefix>/<service>/lib/locale with a catalog for every language of
# po/LINGUAS; test programs stay in the build tree.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSCRATCH=... -DLINGUAS="de;..." -P install_check.cmake

foreach(var BUILD_DIR PREFIX SCRATCH)
  if(NOT ${var})
    message(FATAL_ERROR "install_check.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
set(ENV{DESTDIR} ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component dataservices
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

set(root ${SCRATCH}${PREFIX})
set(missing)
foreach(service nimbo nimbo_ma)
  foreach(dir bin etc lib/locale)
    if(NOT IS_DIRECTORY ${root}/${service}/${dir})
      list(APPEND missing ${service}/${dir}/)
    endif()
  endforeach()
  foreach(file bin/${service}_monitor_start bin/${service}_monitor_stop bin/${service}_update
               bin/kcpmfd etc/${service}.rt)
    if(NOT EXISTS ${root}/${service}/${file})
      list(APPEND missing ${service}/${file})
    endif()
  endforeach()
  foreach(lang IN LISTS LINGUAS)
    set(mo ${service}/lib/locale/${lang}/LC_MESSAGES/KVRL_KC_NIMBO.mo)
    if(NOT EXISTS ${root}/${mo})
      list(APPEND missing ${mo})
    endif()
  endforeach()
endforeach()
# Test programs stay in the build tree, and nothing lands outside the prefix.
foreach(program test_probe test_validate)
  file(GLOB_RECURSE stray ${SCRATCH}/*/${program})
  if(stray)
    list(APPEND missing "no ${program}")
  endif()
endforeach()
file(GLOB_RECURSE everything LIST_DIRECTORIES false ${SCRATCH}/*)
foreach(path IN LISTS everything)
  string(FIND "${path}" "${root}/" at)
  if(NOT at EQUAL 0)
    list(APPEND missing "nothing outside the prefix: ${path}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
if(missing)
  message(FATAL_ERROR "install layout is wrong: ${missing}")
endif()
message(STATUS "install layout is complete")
