# The embedded measured HRIR set: table, conventions, resampling, direction blend, rate cache.
add_executable(hrir_set_test ${CMAKE_CURRENT_LIST_DIR}/hrir_set_test.cpp)
target_link_libraries(hrir_set_test PRIVATE
  veltrix_binaural veltrix_hrir_measured veltrix_heap_probe GTest::gtest_main)
gtest_discover_tests(hrir_set_test)
