# Cross build for 64-bit IBM Z, a big-endian processor:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# Needs the Debian packages g++-s390x-linux-gnu and qemu-user (tests/cross/run.sh).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VOZIDU_CROSS_TRIPLE s390x-linux-gnu)
set(VOZIDU_QEMU_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
