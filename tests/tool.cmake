# The command-line host: its frame conventions directly, and the built program end to end.
if(TARGET veltrix-render)
  add_executable(host_frame_test ${CMAKE_CURRENT_LIST_DIR}/host_frame_test.cpp)
  target_link_libraries(host_frame_test PRIVATE veltrix_render_parts GTest::gtest_main)
  gtest_discover_tests(host_frame_test)

  add_executable(ear_levels_test ${CMAKE_CURRENT_LIST_DIR}/ear_levels_test.cpp)
  target_link_libraries(ear_levels_test PRIVATE veltrix_render_parts GTest::gtest_main)
  gtest_discover_tests(ear_levels_test)

  # A shared library that loads but is not an effect library.
  add_library(tool_test_no_entry SHARED ${CMAKE_CURRENT_LIST_DIR}/support/no_entry_library.cpp)
  set_target_properties(tool_test_no_entry PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  # A copy of the plug-in whose processor pans by direction, so that the rendering path (block
  # latency, matrices reaching the processor) is exercised whatever processor the real one has.
  add_library(tool_test_panning_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/support/panning_processor.cpp)
  target_link_libraries(tool_test_panning_plugin PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,veltrix_core>")
  set_target_properties(tool_test_panning_plugin PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  add_executable(render_cli_test ${CMAKE_CURRENT_LIST_DIR}/render_cli_test.cpp)
  # The parts bring libsndfile, with which the test writes its inputs and reads the outputs.
  target_link_libraries(render_cli_test PRIVATE veltrix_render_parts GTest::gtest_main)
  target_compile_definitions(render_cli_test PRIVATE
    VELTRIX_RENDER_PATH="$<TARGET_FILE:veltrix-render>"
    VELTRIX_NO_ENTRY_LIBRARY="$<TARGET_FILE:tool_test_no_entry>"
    VELTRIX_PANNING_PLUGIN="$<TARGET_FILE:tool_test_panning_plugin>"
    VELTRIX_VERSION="${PROJECT_VERSION}")
  add_dependencies(render_cli_test veltrix-render tool_test_no_entry tool_test_panning_plugin)
  gtest_discover_tests(render_cli_test)
endif()
