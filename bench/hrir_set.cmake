# Preparing the measured HRIR set at a new rate (the work of the first lock at that rate).
add_executable(hrir_set_bench ${CMAKE_CURRENT_LIST_DIR}/hrir_set_bench.cpp)
target_link_libraries(hrir_set_bench PRIVATE veltrix_binaural benchmark::benchmark_main)
