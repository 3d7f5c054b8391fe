# What the plug-in itself costs per buffer: ProcessCallback around a processor that does nothing,
# against memcpy of the same stereo buffer in the same run.
add_executable(plugin_overhead_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_overhead_bench.cpp)
target_link_libraries(plugin_overhead_bench PRIVATE veltrix_core benchmark::benchmark)
