# The compiler and linker flags Debian builds its packages with, from dpkg-buildflags with every
# hardening feature (fortified functions, stack protector, relro, bind-now, PIE): on by default in
# a build for the packages (KC_SYSTEM_DIRS), which `make package` and the test debian_packages
# configure.

option(KC_DPKG_BUILDFLAGS "Compile and link with the flags of dpkg-buildflags (hardening=+all)"
       ${KC_SYSTEM_DIRS})
if(NOT KC_DPKG_BUILDFLAGS)
  return()
endif()
find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
  message(FATAL_ERROR "KC_DPKG_BUILDFLAGS needs dpkg-buildflags (Debian: dpkg-dev)")
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${rc}")
  endif()
  separate_arguments(kc_dpkg_${kind} UNIX_COMMAND "${flags}")
endforeach()
foreach(flag IN LISTS kc_dpkg_CPPFLAGS)
  add_compile_options(${flag})
endforeach()
foreach(flag IN LISTS kc_dpkg_CFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS kc_dpkg_CXXFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${kc_dpkg_LDFLAGS})
message(STATUS "Building with the flags of dpkg-buildflags (hardening=+all)")
