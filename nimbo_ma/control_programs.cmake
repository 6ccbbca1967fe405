# Fault-monitor control programs of the management agent data service: MONITOR_START,
# MONITOR_STOP and UPDATE, thin mains over the shared frame of ds_common.
foreach(prog nimbo_ma_monitor_start nimbo_ma_monitor_stop nimbo_ma_update)
  add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cc)
  target_link_libraries(${prog} PRIVATE ds_common kcha agentkit)
  ds_install_program(${prog} nimbo_ma)
endforeach()
