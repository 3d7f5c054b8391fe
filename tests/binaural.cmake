# The portable binaural processor, driven directly and through the plug-in's full path.
add_library(binaural_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/support/binaural_fixtures.cpp)
target_link_libraries(binaural_fixtures PUBLIC veltrix_core veltrix_binding_portable)
target_include_directories(binaural_fixtures PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(binaural_test
  ${CMAKE_CURRENT_LIST_DIR}/binaural_contract_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_decay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_kernels_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_motion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_room_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_spatial_test.cpp
)
# Until the measured set is linked into the library, a synthetic stand-in takes its place here.
if(VELTRIX_HRIR_SET_UNAVAILABLE)
  target_sources(binaural_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/standin_hrir_set.cpp)
endif()
target_link_libraries(binaural_test PRIVATE binaural_fixtures GTest::gtest_main)
gtest_discover_tests(binaural_test DISCOVERY_TIMEOUT 60)
