# The process ending under a rendering voice, with the shipped processor.
add_executable(process_exit_test ${CMAKE_CURRENT_LIST_DIR}/process_exit_test.cpp)
target_link_libraries(process_exit_test PRIVATE veltrix_core veltrix_binding_portable
  GTest::gtest_main)
gtest_discover_tests(process_exit_test)
