# The table generator's processing, built here from its source: it depends on the C++ library
# only, so the generator's own project need not be reached.
find_package(Threads REQUIRED)
add_executable(hrir_processing_test ${CMAKE_CURRENT_LIST_DIR}/hrir_processing_test.cpp
  ${PROJECT_SOURCE_DIR}/binaural/hrir_generator/hrir_processing.cpp)
target_include_directories(hrir_processing_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(hrir_processing_test PRIVATE GTest::gtest_main Threads::Threads)
gtest_discover_tests(hrir_processing_test)
