# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix). The posix
# thread model gives std::thread, std::mutex and std::atomic waits; winpthread is linked
# statically into every target, so nothing needs the mingw runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTRIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTRIX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTRIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine (ctest, try_run).
find_program(VELTRIX_WINE wine)
if(VELTRIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRIX_WINE})
endif()

# Windows x64 only keeps the stack 16-byte aligned, and mingw-w64's GCC does not realign it for
# 32-byte AVX spills, yet still emits aligned moves for them: a crash on AVX2 machines the day a
# kernel spills a vector. The assembler turns every aligned vector move into an unaligned one,
# which costs nothing on aligned data.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
