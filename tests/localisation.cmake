# Localisation from the rendered cues, once: it reads the rendering, not a kernel level.
add_executable(binaural_localisation_test ${CMAKE_CURRENT_LIST_DIR}/binaural_localisation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/low_frequency_itd.cpp)
target_link_libraries(binaural_localisation_test PRIVATE binaural_fixtures GTest::gtest_main)
gtest_discover_tests(binaural_localisation_test)
