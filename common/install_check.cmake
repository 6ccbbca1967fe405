# Installs the build into a scratch prefix and checks the layout the resource types rely on:
# <prefix>/<service>/bin with the service's programs and <prefix>/<service>/lib/locale.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake

foreach(var BUILD_DIR PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "install_check.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

set(missing)
foreach(service nimbo nimbo_ma)
  foreach(dir bin lib/locale)
    if(NOT IS_DIRECTORY ${PREFIX}/${service}/${dir})
      list(APPEND missing ${service}/${dir}/)
    endif()
  endforeach()
  foreach(program monitor_start monitor_stop update)
    if(NOT EXISTS ${PREFIX}/${service}/bin/${service}_${program})
      list(APPEND missing ${service}/bin/${service}_${program})
    endif()
  endforeach()
endforeach()
# Test programs stay in the build tree.
foreach(program test_probe test_validate)
  file(GLOB_RECURSE stray ${PREFIX}/*/${program})
  if(stray)
    list(APPEND missing "no ${program}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(missing)
  message(FATAL_ERROR "install layout is wrong: ${missing}")
endif()
message(STATUS "install layout is complete")
