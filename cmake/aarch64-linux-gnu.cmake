# Cross build for 64-bit ARM, little-endian without the x86 vector paths:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Needs the Debian packages g++-aarch64-linux-gnu and qemu-user (tests/cross/run.sh).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VOZIDU_CROSS_TRIPLE aarch64-linux-gnu)
set(VOZIDU_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
