# Helpers of the platform contract.
add_executable(com_faces_test ${CMAKE_CURRENT_LIST_DIR}/com_faces_test.cpp)
target_link_libraries(com_faces_test PRIVATE veltrix_abi GTest::gtest_main)
gtest_discover_tests(com_faces_test)
