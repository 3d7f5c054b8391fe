# Cross build for Linux on aarch64 with Debian's g++-aarch64-linux-gnu. Programs built here run
# under qemu's user-mode emulation (qemu-user), with the cross toolchain's libraries as root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELTRIX_AARCH64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VELTRIX_AARCH64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELTRIX_AARCH64_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTRIX_AARCH64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and test discovery run the test programs through the emulator.
find_program(VELTRIX_QEMU_AARCH64 qemu-aarch64)
if(VELTRIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRIX_QEMU_AARCH64} -L /usr/${VELTRIX_AARCH64_TRIPLET})
endif()
