# The HRTF table format, its loader and the blend over any set's directions.
add_executable(hrtf_table_test ${CMAKE_CURRENT_LIST_DIR}/hrtf_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direction_mesh_test.cpp)
target_link_libraries(hrtf_table_test PRIVATE veltrix_binaural GTest::gtest_main)
gtest_discover_tests(hrtf_table_test)

# Which set the shipped plug-in renders from, heard through the command-line host.
if(TARGET veltrix-render)
  add_executable(hrtf_selection_test ${CMAKE_CURRENT_LIST_DIR}/hrtf_selection_test.cpp)
  # The render parts bring libsndfile, with which the test writes its input and reads the output.
  target_link_libraries(hrtf_selection_test PRIVATE veltrix_render_parts veltrix_abi
    GTest::gtest_main)
  target_compile_definitions(hrtf_selection_test PRIVATE
    VELTRIX_RENDER_PATH="$<TARGET_FILE:veltrix-render>"
    VELTRIX_PLUGIN_PATH="$<TARGET_FILE:veltrix_spatializer>"
    VELTRIX_EMBEDDED_TABLE="${PROJECT_BINARY_DIR}/binaural/hrir_table.bin")
  add_dependencies(hrtf_selection_test veltrix-render veltrix_spatializer)
  gtest_discover_tests(hrtf_selection_test)
endif()

# libFuzzer on the loader (scripts/test.d/fuzz.sh), seeds in tests/fuzz/corpus/hrtf_table/.
if(VELTRIX_FUZZ)
  add_executable(hrtf_table_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/hrtf_table_fuzz.cpp)
  target_link_libraries(hrtf_table_fuzz PRIVATE veltrix_binaural)
  target_link_options(hrtf_table_fuzz PRIVATE -fsanitize=fuzzer)
endif()

# veltrix-hrtf end to end on the measured set and on synthetic SOFA files, rendered through
# veltrix-render and the shipped plug-in.
if(TARGET veltrix-render AND TARGET veltrix-hrtf)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NETCDF REQUIRED IMPORTED_TARGET netcdf)
  add_library(veltrix_sofa_sets STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/sofa_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/sphere_head_model.cpp)
  target_include_directories(veltrix_sofa_sets PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(veltrix_sofa_sets PUBLIC PkgConfig::NETCDF)

  add_executable(hrtf_converter_test ${CMAKE_CURRENT_LIST_DIR}/hrtf_converter_test.cpp)
  target_link_libraries(hrtf_converter_test PRIVATE veltrix_sofa_sets veltrix_render_parts
    GTest::gtest_main)
  target_compile_definitions(hrtf_converter_test PRIVATE
    VELTRIX_HRTF_PATH="${VELTRIX_HRTF_TOOL}"
    VELTRIX_RENDER_PATH="$<TARGET_FILE:veltrix-render>"
    VELTRIX_KEMAR_SOFA="${VELTRIX_KEMAR_SOFA}"
    VELTRIX_EMBEDDED_TABLE="${PROJECT_BINARY_DIR}/binaural/hrir_table.bin")
  add_dependencies(hrtf_converter_test veltrix-hrtf veltrix-render veltrix_spatializer)
  gtest_discover_tests(hrtf_converter_test)
endif()
