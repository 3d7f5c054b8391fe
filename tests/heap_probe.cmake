# Heap and mutex probe shared by the tests that count or fail allocations.
add_library(veltrix_heap_probe OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/heap_probe.cpp)
target_include_directories(veltrix_heap_probe PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(heap_probe_test ${CMAKE_CURRENT_LIST_DIR}/heap_probe_test.cpp)
target_link_libraries(heap_probe_test PRIVATE veltrix_heap_probe GTest::gtest_main)
gtest_discover_tests(heap_probe_test)
