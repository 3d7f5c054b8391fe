# Hardening: hostile host input, thread stress, real-time safety, the shipped library under load
# and unload, and (with VELTRIX_FUZZ) the libFuzzer targets. scripts/test.d/sanitizers.sh and
# scripts/test.d/fuzz.sh run these under the sanitizers, valgrind and libFuzzer.

find_package(Threads REQUIRED)

# The processor double that renders every block as its mono input on both ears.
add_library(veltrix_echo_processor STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/echo_processor.cpp)
target_link_libraries(veltrix_echo_processor PUBLIC veltrix_core)

# Hostile input, against the default binding and against the double.
add_executable(hostile_input_test ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp)
target_link_libraries(hostile_input_test PRIVATE veltrix_core veltrix_binding_default
  GTest::gtest_main)
gtest_discover_tests(hostile_input_test)

add_executable(hostile_input_echo_test ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp)
target_link_libraries(hostile_input_echo_test PRIVATE veltrix_core veltrix_echo_processor
  GTest::gtest_main)
gtest_discover_tests(hostile_input_echo_test TEST_PREFIX "Echo.")

# Each test runs in its own process, so the first test of the stress binary really makes the
# first calls of the entry.
add_executable(thread_stress_test ${CMAKE_CURRENT_LIST_DIR}/thread_stress_test.cpp)
target_link_libraries(thread_stress_test PRIVATE veltrix_core veltrix_binding_default
  GTest::gtest_main Threads::Threads)
gtest_discover_tests(thread_stress_test PROPERTIES TIMEOUT 120)

# The heap probe replaces malloc and pthread_mutex_lock, which the sanitizers' runtimes replace
# too; the two cannot share a process.
if(NOT VELTRIX_SANITIZE)
  add_executable(realtime_safety_test ${CMAKE_CURRENT_LIST_DIR}/realtime_safety_test.cpp)
  target_link_libraries(realtime_safety_test PRIVATE veltrix_heap_probe veltrix_core
    veltrix_binding_default GTest::gtest_main)
  gtest_discover_tests(realtime_safety_test)
endif()

# The shipped library, loaded with dlopen; valgrind runs this one for leaks.
add_executable(plugin_cycles_test ${CMAKE_CURRENT_LIST_DIR}/plugin_cycles_test.cpp)
target_link_libraries(plugin_cycles_test PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
target_include_directories(plugin_cycles_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(plugin_cycles_test PRIVATE
  VELTRIX_PLUGIN_PATH="$<TARGET_FILE:veltrix_spatializer>")
add_dependencies(plugin_cycles_test veltrix_spatializer)
gtest_discover_tests(plugin_cycles_test)

# libFuzzer targets. Configure with clang and instrument everything for coverage and the
# sanitizers, in a build tree of its own:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#     -DVELTRIX_FUZZ=ON -DVELTRIX_SANITIZE=ON \
#     "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
option(VELTRIX_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VELTRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRIX_FUZZ needs clang (libFuzzer)")
  endif()
  if(NOT CMAKE_CXX_FLAGS MATCHES "fuzzer-no-link")
    message(FATAL_ERROR "VELTRIX_FUZZ needs CMAKE_CXX_FLAGS with -fsanitize=fuzzer-no-link,...")
  endif()
  foreach(binding IN ITEMS default echo)
    if(binding STREQUAL "default")
      set(target host_calls_fuzz)
      set(processor veltrix_binding_default)
    else()
      set(target host_calls_echo_fuzz)
      set(processor veltrix_echo_processor)
    endif()
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/host_calls_fuzz.cpp)
    target_link_libraries(${target} PRIVATE veltrix_core ${processor})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()

# Out-of-range gains played through the portable processor.
add_executable(gain_range_level_test ${CMAKE_CURRENT_LIST_DIR}/gain_range_level_test.cpp)
target_include_directories(gain_range_level_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gain_range_level_test PRIVATE veltrix_core veltrix_binding_portable
  GTest::gtest_main)
gtest_discover_tests(gain_range_level_test)

# A gain change's rebuild through the portable processor, as a listener hears it.
add_executable(gain_change_fade_test ${CMAKE_CURRENT_LIST_DIR}/gain_change_fade_test.cpp)
target_include_directories(gain_change_fade_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gain_change_fade_test PRIVATE veltrix_core veltrix_binding_portable
  GTest::gtest_main)
gtest_discover_tests(gain_change_fade_test)

# Load and unload cycles of the shipped library, measured by resident memory: not in a sanitizer
# build, whose runtime keeps freed memory in quarantine and whose library is never unmapped.
if(NOT VELTRIX_SANITIZE)
  add_executable(plugin_reload_test ${CMAKE_CURRENT_LIST_DIR}/plugin_reload_test.cpp)
  target_link_libraries(plugin_reload_test PRIVATE GTest::gtest_main Threads::Threads
    ${CMAKE_DL_LIBS})
  target_include_directories(plugin_reload_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(plugin_reload_test PRIVATE
    VELTRIX_PLUGIN_PATH="$<TARGET_FILE:veltrix_spatializer>")
  add_dependencies(plugin_reload_test veltrix_spatializer)
  # Alone, so that the rest of the suite's threads and memory do not move the figure.
  gtest_discover_tests(plugin_reload_test PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
endif()
