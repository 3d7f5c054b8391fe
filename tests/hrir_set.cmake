# The embedded measured HRIR set: table, conventions, resampling, direction blend, rate cache.
find_package(Threads REQUIRED)
add_executable(hrir_set_test ${CMAKE_CURRENT_LIST_DIR}/hrir_set_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/low_frequency_itd.cpp)
target_link_libraries(hrir_set_test PRIVATE
  veltrix_binaural veltrix_hrir_measured Threads::Threads)
veltrix_test_at_every_level(hrir_set_test)

# Out of memory while preparing a rate. The heap probe cannot share a process with the
# sanitizers' runtimes.
if(NOT VELTRIX_SANITIZE)
  add_executable(hrir_set_allocation_test ${CMAKE_CURRENT_LIST_DIR}/hrir_set_allocation_test.cpp)
  target_link_libraries(hrir_set_allocation_test PRIVATE
    veltrix_binaural veltrix_heap_probe GTest::gtest_main)
  gtest_discover_tests(hrir_set_allocation_test)
endif()
