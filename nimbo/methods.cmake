# START, STOP and fault monitor programs of the database data service, over nimbo_ds, with
# their tests.
if(TARGET nimbo_ds)
  target_sources(nimbo_ds PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/start.cc
    ${CMAKE_CURRENT_LIST_DIR}/probe.cc
    ${CMAKE_CURRENT_LIST_DIR}/stop.cc)

  foreach(prog nimbo_svc_start nimbo_probe nimbo_svc_stop)
    add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cc)
    target_link_libraries(${prog} PRIVATE nimbo_ds)
    ds_install_program(${prog} nimbo)
  endforeach()
endif()

if(TARGET nimbo_ds AND BUILD_TESTING)
  # The scenario tests run the programs through kcsim against the simulated installation.
  foreach(name start probe stop)
    add_executable(nimbo_${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cc)
    target_link_libraries(nimbo_${name}_test PRIVATE nimbo_ds testbed kc_testkit GTest::gtest_main)
    target_compile_definitions(nimbo_${name}_test PRIVATE
      KC_BIN_DIR="${KC_BIN_DIR}"
      NIMBO_RT_FILE="${CMAKE_CURRENT_LIST_DIR}/nimbo.rt")
    gtest_discover_tests(nimbo_${name}_test DISCOVERY_MODE PRE_TEST)
  endforeach()

  # Programs the scenario tests drive; some are defined after this directory.
  function(nimbo_methods_test_dependencies)
    foreach(tool kcsim nimbo_svc_start nimbo_svc_stop nimbo_probe nimbo_validate
                 nimbo_monitor_start nimbo_monitor_stop nimbo_monitor_check nimbo_update)
      if(TARGET ${tool})
        foreach(name start probe stop)
          add_dependencies(nimbo_${name}_test ${tool})
        endforeach()
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL nimbo_methods_test_dependencies)
endif()
