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
# Each component's description gives the package's summary (its first line) and text.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kcnimbo)
set(CPACK_PACKAGE_VENDOR "KVRL")
set(CPACK_PACKAGE_CONTACT "kcnimbo maintainers <kcnimbo@localhost>")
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
  "High-availability data services for NIMBO\nThe method programs and fault monitors that make the NIMBO replicated database and\nits management agent highly available under a cluster framework, with their resource\ntype files and message catalogs, under /opt/KVRLkcnimbo.")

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
  "Simulated cluster and NIMBO installation for the kcnimbo data services\nkcsim keeps a simulated cluster of up to 64 nodes on one machine and runs data services'\nmethod programs as a cluster framework does; nimbo_testbed lays out simulated NIMBO\ninstallations. For trying and testing the data services without either.")

include(CPack)
