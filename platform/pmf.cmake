# Process monitor (tags, supervisor kcpmfd), timed runs and fault-monitor decisions of the cluster
# framework stand-in, added to the agentkit library and to kcsim.

target_sources(agentkit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pmf.cc
  ${CMAKE_CURRENT_LIST_DIR}/pmf_identity.cc
  ${CMAKE_CURRENT_LIST_DIR}/pmf_proc.cc
  ${CMAKE_CURRENT_LIST_DIR}/pmf_spawn.cc
  ${CMAKE_CURRENT_LIST_DIR}/pmf_supervisor.cc
  ${CMAKE_CURRENT_LIST_DIR}/timerun.cc
  ${CMAKE_CURRENT_LIST_DIR}/fm.cc
)
# Where a program outside the build's bin directory still finds the supervisor.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/pmf.cc APPEND PROPERTY
  COMPILE_DEFINITIONS KC_PMFD_BUILD_PATH="${KC_BIN_DIR}/kcpmfd")

target_sources(kcsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kcsim_pmf.cc)

add_executable(kcpmfd ${CMAKE_CURRENT_LIST_DIR}/pmf_supervisor_main.cc)
target_link_libraries(kcpmfd PRIVATE agentkit kcha)
# Every program that starts a tag needs the supervisor beside it.
add_dependencies(kcsim kcpmfd)
# Installed method programs look for the supervisor beside themselves.
install(TARGETS kcpmfd DESTINATION nimbo/bin)
install(TARGETS kcpmfd DESTINATION nimbo_ma/bin)

# Method program of the scenario tests: START, STOP and the fault monitor's methods as separate
# processes, run through kcsim.
add_executable(kcpmf_test_method ${CMAKE_CURRENT_LIST_DIR}/pmf_test_method.cc)
target_link_libraries(kcpmf_test_method PRIVATE agentkit kcha)

foreach(t pmf timerun fm)
  add_executable(platform_${t}_test ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cc)
  target_link_libraries(platform_${t}_test PRIVATE agentkit kcha GTest::gtest_main)
  add_dependencies(platform_${t}_test kcsim kcpmfd kcpmf_test_method)
  target_compile_definitions(platform_${t}_test PRIVATE KC_TEST_BIN_DIR="${KC_BIN_DIR}")
  gtest_discover_tests(platform_${t}_test DISCOVERY_MODE PRE_TEST)
endforeach()
