# The portable binaural processor, driven directly and through the plug-in's full path.
add_library(binaural_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/support/binaural_fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/room_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/return_check.cpp)
# veltrix_hrir_measured: the measured responses as the set holds them, the tests' reference.
target_link_libraries(binaural_fixtures PUBLIC veltrix_core veltrix_binding_portable
  veltrix_hrir_measured)
target_include_directories(binaural_fixtures PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(binaural_test
  ${CMAKE_CURRENT_LIST_DIR}/binaural_contract_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_decay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_denormal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_fft_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_idle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_kernels_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_motion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_multiply_add_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_reference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_return_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_room_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_scratch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_spatial_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binaural_treble_test.cpp
)
target_link_libraries(binaural_test PRIVATE binaural_fixtures)
veltrix_test_at_every_level(binaural_test)

# The per-rate data's life, in a process of its own for each case.
find_package(Threads REQUIRED)
add_executable(rate_kernels_lifetime_test ${CMAKE_CURRENT_LIST_DIR}/rate_kernels_lifetime_test.cpp)
target_link_libraries(rate_kernels_lifetime_test PRIVATE binaural_fixtures GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(rate_kernels_lifetime_test)

# A supplied set with onset delays longer than a block, in a process of its own.
add_executable(binaural_long_onset_test ${CMAKE_CURRENT_LIST_DIR}/binaural_long_onset_test.cpp)
target_link_libraries(binaural_long_onset_test PRIVATE binaural_fixtures GTest::gtest_main)
gtest_discover_tests(binaural_long_onset_test)

# The room's impulse response drawn (the README's picture: room_picture docs/room_impulse.png).
if(TARGET veltrix-render)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ROOM_PICTURE_CAIRO REQUIRED IMPORTED_TARGET cairo)
  add_executable(room_picture ${CMAKE_CURRENT_LIST_DIR}/support/room_picture.cpp)
  target_link_libraries(room_picture PRIVATE binaural_fixtures PkgConfig::ROOM_PICTURE_CAIRO)
  add_test(NAME RoomPicture.DrawsTheImpulseResponse
    COMMAND room_picture ${CMAKE_CURRENT_BINARY_DIR}/room_impulse.png)
endif()
