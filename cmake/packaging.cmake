# Debian packages made by `cpack` (in the build directory) or `make package`:
#
#   kcnimbo            the two data services under the seed layout /opt/KVRLkcnimbo: their
#                      programs, resource type files and message catalogs (component dataservices)
#   kcnimbo-pacemaker  the OCF resource agents in /usr/lib/ocf/resource.d/kvrl and their helper
#                      kcpcmk (component pacemaker)
#   kcnimbo-sim        kcsim, the cluster framework stand-in, and nimbo_testbed, the simulated
#                      NIMBO installation, with their manual pages and kcsim's bash completion
#                      (component sim)
#
# The packages have no maintainer scripts: everything they hold is a file dpkg removes again.
# Each component's description gives the package's summary (its first line) and text, in lines
# of at most 79 columns. Each package has what Debian asks of every package in
# /usr/share/doc/<package>/ (copyright, changelog.gz) with the README that the manual pages point
# to; the one lintian report the packages keep, their files under /opt, is overridden (and said
# in README.md, "Packages"). The programs are built with dpkg-buildflags (cmake/buildflags.cmake).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kcnimbo)
set(CPACK_PACKAGE_VENDOR "KVRL")
set(KC_PACKAGE_MAINTAINER "kcnimbo maintainers <kcnimbo@kvrl.example>" CACHE STRING
    "Maintainer of the Debian packages, as \"NAME <ADDRESS>\"")
set(CPACK_PACKAGE_CONTACT ${KC_PACKAGE_MAINTAINER})
# One source for the three packages, whose changelog is theirs too.
set(CPACK_DEBIAN_PACKAGE_SOURCE kcnimbo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The paths compiled into the programs are those of the configured prefix; the system places
# (cmake/install_dirs.cmake, KC_SYSTEM_DIRS) are absolute, so the packages are staged with DESTDIR.
# A build configured without the system places would package the agents where Pacemaker does
# not look: cpack refuses it.
if(NOT KC_SYSTEM_DIRS)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_refuse.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(FATAL_ERROR \"packages need the system's places: configure with -DKC_SYSTEM_DIRS=ON (make package does)\")\n")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
# The programs are stripped; their debug information goes into a -dbgsym package (.ddeb) each.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dataservices sim)
if(TARGET kcpcmk)  # not without the Pacemaker backend (KC_PCMK=OFF)
  list(INSERT CPACK_COMPONENTS_ALL 1 pacemaker)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DATASERVICES_PACKAGE_NAME kcnimbo)
set(CPACK_COMPONENT_DATASERVICES_DESCRIPTION
  "High-availability data services for NIMBO\nThe method programs and fault monitors that make the NIMBO replicated database\nand its management agent highly available under a cluster framework, with their\nresource type files and message catalogs, under /opt/KVRLkcnimbo.")

set(CPACK_DEBIAN_PACEMAKER_PACKAGE_NAME kcnimbo-pacemaker)
set(CPACK_COMPONENT_PACEMAKER_DEPENDS dataservices)
# The agents source ocf-shellfuncs and record their state with crm_attribute.
set(CPACK_DEBIAN_PACEMAKER_PACKAGE_DEPENDS "resource-agents, pacemaker-cli-utils")
set(CPACK_DEBIAN_PACEMAKER_PACKAGE_RECOMMENDS "pacemaker")
set(CPACK_COMPONENT_PACEMAKER_DESCRIPTION
  "OCF resource agents for the NIMBO data services\nRuns the kcnimbo data services' method programs as the OCF resource agents\nkvrl:nimbo and kvrl:nimbo_ma under Pacemaker.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME kcnimbo-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "kcnimbo")
set(CPACK_COMPONENT_SIM_DESCRIPTION
  "Simulated cluster and NIMBO installation for the kcnimbo data services\nkcsim keeps a simulated cluster of up to 64 nodes on one machine and runs data\nservices' method programs as a cluster framework does; nimbo_testbed lays out\nsimulated NIMBO installations. For trying and testing the data services without\neither.")

# /usr/share/doc/<package>/ of each package (under the tools' prefix in an installation that is
# not for the system's places), and the lintian override of the packages with files in /opt.
set(kc_doc_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${kc_doc_out}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${kc_doc_out}/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
# gzip -n: the same bytes from every build.
execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc INPUT_FILE ${kc_doc_out}/changelog
                OUTPUT_FILE ${kc_doc_out}/changelog.gz RESULT_VARIABLE kc_gzip_rc)
if(NOT kc_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed: ${kc_gzip_rc}")
endif()
set(kc_doc_packages "dataservices kcnimbo" "sim kcnimbo-sim")
if(TARGET kcpcmk)
  list(APPEND kc_doc_packages "pacemaker kcnimbo-pacemaker")
endif()
foreach(item IN LISTS kc_doc_packages)
  separate_arguments(item)
  list(GET item 0 component)
  list(GET item 1 package)
  kc_tools_path(docdir share/doc/${package})
  install(FILES ${kc_doc_out}/copyright ${kc_doc_out}/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${docdir} COMPONENT ${component})
  if(component STREQUAL "sim")
    install(FILES ${PROJECT_SOURCE_DIR}/testbed/README.md DESTINATION ${docdir}
            RENAME README.testbed.md COMPONENT sim)
  elseif(component STREQUAL "pacemaker")
    install(FILES ${PROJECT_SOURCE_DIR}/docs/pacemaker.md DESTINATION ${docdir} COMPONENT pacemaker)
  endif()
  if(KC_SYSTEM_DIRS AND NOT component STREQUAL "sim")
    set(KC_LINTIAN_PACKAGE ${package})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.in
                   ${kc_doc_out}/overrides/${package} @ONLY)
    install(FILES ${kc_doc_out}/overrides/${package} DESTINATION /usr/share/lintian/overrides
            COMPONENT ${component})
  endif()
endforeach()

# Each package lists only directories of its own (not /opt): cmake/deb_own_dirs.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_own_dirs.cmake)
# The data archive in a form that the script above rewrites with tar and gzip.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

include(CPack)
