# Tests of the plug-in core: host interface, instances, processor rebuild and block rendering.

# Recording double of the platform processor. It defines the processor factory, so a binary that
# links it gets the core with the double in place of a platform binding.
add_library(veltrix_recording_processor OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/support/recording_processor.cpp)
target_include_directories(veltrix_recording_processor PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veltrix_recording_processor PUBLIC veltrix_core)

# Core tests against the double; PROBE adds the heap and mutex probe, which replaces malloc
# and pthread_mutex_lock as the sanitizer runtimes do, so such tests are left out of a
# sanitizer build. LEVELS runs the test at every instruction-set level instead.
function(veltrix_core_test name)
  cmake_parse_arguments(arg "PROBE;LEVELS" "" "" ${ARGN})
  if(arg_PROBE AND VELTRIX_SANITIZE)
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE veltrix_recording_processor)
  if(arg_PROBE)
    target_link_libraries(${name} PRIVATE veltrix_heap_probe)
  endif()
  # Each test runs in a process of its own, so library-wide state (the definition, built once)
  # starts fresh in every test.
  if(arg_LEVELS)
    veltrix_test_at_every_level(${name})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    gtest_discover_tests(${name})
  endif()
endfunction()

veltrix_core_test(effect_definition_test)
veltrix_core_test(entry_test PROBE)
veltrix_core_test(effect_instance_test)
veltrix_core_test(processor_rebuild_test)
veltrix_core_test(block_renderer_test LEVELS)
veltrix_core_test(audio_path_test PROBE)
veltrix_core_test(allocation_failure_test PROBE)

# The shipped library, as built: its exports and dependencies, and a host that loads it.
add_executable(library_exports_test ${CMAKE_CURRENT_LIST_DIR}/library_exports_test.cpp)
target_link_libraries(library_exports_test PRIVATE GTest::gtest_main)
target_compile_definitions(library_exports_test PRIVATE
  VELTRIX_LIBRARY_PATH="$<TARGET_FILE:veltrix_spatializer>")
add_dependencies(library_exports_test veltrix_spatializer)
gtest_discover_tests(library_exports_test)

add_executable(host_level_test ${CMAKE_CURRENT_LIST_DIR}/host_level_test.cpp)
target_include_directories(host_level_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_level_test PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(host_level_test PRIVATE
  VELTRIX_LIBRARY_PATH="$<TARGET_FILE:veltrix_spatializer>")
add_dependencies(host_level_test veltrix_spatializer)
gtest_discover_tests(host_level_test)
