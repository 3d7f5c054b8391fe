# The HRTF table format and its loader.
add_executable(hrtf_table_test ${CMAKE_CURRENT_LIST_DIR}/hrtf_table_test.cpp)
target_link_libraries(hrtf_table_test PRIVATE veltrix_binaural GTest::gtest_main)
gtest_discover_tests(hrtf_table_test)
