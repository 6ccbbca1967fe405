# Pacemaker + Corosync backend of libkcha and libagentkit, chosen at run time (KC_BACKEND), the
# helper its OCF resource agents use, the agents themselves and the tests on a lab cluster.

target_sources(kcha PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_xml.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_run.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_cib.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_live.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_backend.cc
)
target_sources(agentkit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pcmk_agentkit.cc)
target_include_directories(kcha PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(agentkit PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# Switches the stand-in's calls over to the backend where it is active (pcmk_backend.h).
target_compile_definitions(kcha PUBLIC KC_WITH_PCMK)

add_executable(kcpcmk ${CMAKE_CURRENT_LIST_DIR}/kcpcmk.cc)
target_include_directories(kcpcmk PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kcpcmk PRIVATE agentkit kcha)

# The agents with the paths of this build (for the lab and the tests) and of the installation.
set(KC_OCF_BUILD_DIR ${CMAKE_BINARY_DIR}/pcmk/ocf)
foreach(agent nimbo nimbo_ma)
  set(KC_OCF_TYPE ${agent})
  file(READ ${CMAKE_CURRENT_LIST_DIR}/ocf/${agent}.metadata.xml KC_OCF_METADATA)
  string(STRIP "${KC_OCF_METADATA}" KC_OCF_METADATA)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/ocf/${agent}.metadata.xml ${CMAKE_CURRENT_LIST_DIR}/ocf/agent.in)
  set(KC_OCF_BASEDIR ${KC_BIN_DIR})
  set(KC_OCF_RTFILE ${PROJECT_SOURCE_DIR}/${agent}/${agent}.rt)
  set(KC_OCF_HELPER ${KC_BIN_DIR}/kcpcmk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ocf/agent.in ${KC_OCF_BUILD_DIR}/${agent}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(KC_OCF_BASEDIR ${CMAKE_INSTALL_PREFIX}/${agent}/bin)
  # Where the data services install their type files.
  if(agent STREQUAL "nimbo")
    set(KC_OCF_RTFILE ${CMAKE_INSTALL_PREFIX}/nimbo/etc/nimbo.rt)
  else()
    set(KC_OCF_RTFILE ${CMAKE_INSTALL_PREFIX}/nimbo_ma/bin/nimbo_ma.rt)
  endif()
  set(KC_OCF_HELPER ${CMAKE_INSTALL_PREFIX}/pacemaker/bin/kcpcmk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ocf/agent.in ${CMAKE_BINARY_DIR}/pcmk/install/${agent}
    @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/pcmk/install/${agent} DESTINATION pacemaker/ocf)
endforeach()
install(TARGETS kcpcmk RUNTIME DESTINATION pacemaker/bin)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/lab.sh DESTINATION pacemaker/bin)

add_executable(platform_pcmk_test
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_xml_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_cib_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/ocf_metadata_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/pcmk_backend_test.cc
)
target_include_directories(platform_pcmk_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_pcmk_test PRIVATE agentkit kcha GTest::gtest_main)
target_compile_definitions(platform_pcmk_test PRIVATE
  KC_OCF_BUILD_DIR="${KC_OCF_BUILD_DIR}"
  KC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(platform_pcmk_test DISCOVERY_MODE PRE_TEST)

# Tests on a real cluster, only where Pacemaker, Corosync and the OCF test tools are installed.
find_program(KC_PACEMAKERD pacemakerd PATHS /usr/sbin)
find_program(KC_OCF_TESTER ocf-tester PATHS /usr/sbin)
find_program(KC_OCFT ocft PATHS /usr/sbin)
if(KC_PACEMAKERD AND KC_OCF_TESTER AND KC_OCFT)
  foreach(t ocf_tester ocft four_node_story)
    add_test(NAME pcmk_${t}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/${t}.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(pcmk_${t} PROPERTIES TIMEOUT 600 LABELS pacemaker)
  endforeach()
endif()
