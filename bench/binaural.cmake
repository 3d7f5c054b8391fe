# The portable processor against OpenAL Soft's HRTF renderer, measured in the same run. OpenAL
# Soft (LGPL) is linked into this benchmark only, never into the plug-in.
# Eigen's FFT (header-only) is the baseline of our transform's benchmark.
find_package(PkgConfig REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)

add_executable(binaural_bench ${CMAKE_CURRENT_LIST_DIR}/binaural_bench.cpp)
target_link_libraries(binaural_bench PRIVATE veltrix_binaural PkgConfig::OPENAL benchmark::benchmark)
target_include_directories(binaural_bench SYSTEM PRIVATE ${EIGEN3_INCLUDE_DIR})
# Eigen's FFT multiplies std::complex values; without this every product carries the checks for
# infinite operands that the language's complex type demands.
target_compile_options(binaural_bench PRIVATE -O3 -fcx-limited-range)
# OpenAL Soft reads this configuration file and none from the home directory.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/alsoft.conf "[general]\nhrtf = true\n")
target_compile_definitions(binaural_bench PRIVATE
  VELTRIX_ALSOFT_CONF="${CMAKE_CURRENT_BINARY_DIR}/alsoft.conf"
  VELTRIX_BENCH_HOME="${CMAKE_CURRENT_BINARY_DIR}")
