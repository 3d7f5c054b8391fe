# The shipped library as built, beyond its exports: its own C++ runtime at work inside it. The
# heap probe replaces malloc for the test executable, which the loaded library's allocations then
# go through.
if(NOT VELTRIX_SANITIZE)
  add_executable(library_exceptions_test ${CMAKE_CURRENT_LIST_DIR}/library_exceptions_test.cpp)
  target_include_directories(library_exceptions_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(library_exceptions_test PRIVATE veltrix_heap_probe GTest::gtest_main
    ${CMAKE_DL_LIBS})
  target_compile_definitions(library_exceptions_test PRIVATE
    VELTRIX_LIBRARY_PATH="$<TARGET_FILE:veltrix_spatializer>")
  add_dependencies(library_exceptions_test veltrix_spatializer)
  gtest_discover_tests(library_exceptions_test)
endif()

# The library's stand-ins for newer glibc entry points, compiled into a test of their own.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT VELTRIX_SANITIZE)
  find_package(Threads REQUIRED)
  add_executable(glibc_baseline_test ${CMAKE_CURRENT_LIST_DIR}/glibc_baseline_test.cpp
    ${PROJECT_SOURCE_DIR}/bindings/glibc_baseline.cpp)
  target_link_libraries(glibc_baseline_test PRIVATE GTest::gtest_main Threads::Threads
    ${CMAKE_DL_LIBS})
  gtest_discover_tests(glibc_baseline_test)
endif()
