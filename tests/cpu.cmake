# The CPU-feature unit on its own.
find_package(Threads REQUIRED)
add_executable(cpu_features_test ${CMAKE_CURRENT_LIST_DIR}/cpu_features_test.cpp)
target_link_libraries(cpu_features_test PRIVATE veltrix_cpu GTest::gtest_main Threads::Threads)
gtest_discover_tests(cpu_features_test)
