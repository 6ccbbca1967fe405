# Resource group manager of the framework stand-in: a library linked into kcsim (which dispatches
# "rg online|offline", "rs enable|disable", "node down|up" and "manager" to kcsim_rgm_main).

add_library(kc_rgm STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rgm.cc
  ${CMAKE_CURRENT_LIST_DIR}/rgm_node.cc
  ${CMAKE_CURRENT_LIST_DIR}/rgm_manager.cc
)
target_include_directories(kc_rgm PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kc_rgm PUBLIC agentkit kcha Threads::Threads)

target_sources(kcsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kcsim_rgm.cc)
target_link_libraries(kcsim PRIVATE kc_rgm)

add_executable(platform_rgm_test ${CMAKE_CURRENT_LIST_DIR}/rgm_test.cc)
target_link_libraries(platform_rgm_test PRIVATE kc_rgm kc_testkit GTest::gtest_main)
add_dependencies(platform_rgm_test kcsim kcpmfd)
gtest_discover_tests(platform_rgm_test DISCOVERY_MODE PRE_TEST)
