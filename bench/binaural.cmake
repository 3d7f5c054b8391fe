# The portable processor against OpenAL Soft's HRTF renderer, measured in the same run. OpenAL
# Soft (LGPL) is linked into this benchmark only, never into the plug-in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)

add_executable(binaural_bench ${CMAKE_CURRENT_LIST_DIR}/binaural_bench.cpp)
target_link_libraries(binaural_bench PRIVATE veltrix_binaural PkgConfig::OPENAL benchmark::benchmark)
# OpenAL Soft reads this configuration file and none from the home directory.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/alsoft.conf "[general]\nhrtf = true\n")
target_compile_definitions(binaural_bench PRIVATE
  VELTRIX_ALSOFT_CONF="${CMAKE_CURRENT_BINARY_DIR}/alsoft.conf"
  VELTRIX_BENCH_HOME="${CMAKE_CURRENT_BINARY_DIR}")
