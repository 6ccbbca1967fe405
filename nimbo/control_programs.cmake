# Fault-monitor control programs of the database data service: MONITOR_START, MONITOR_STOP and
# UPDATE, thin mains over the shared frame of ds_common.
foreach(prog nimbo_monitor_start nimbo_monitor_stop nimbo_update)
  add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cc)
  target_link_libraries(${prog} PRIVATE ds_common kcha agentkit)
  ds_install_program(${prog} nimbo)
endforeach()
