# The part the cross toolchain files share: Debian's cross compiler for
# VOZIDU_CROSS_TRIPLE (g++-<triple> packages, libraries under /usr/<triple>),
# and qemu-user to run what it builds on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VOZIDU_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOZIDU_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VOZIDU_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs through the emulator, which finds the
# target's C library under /usr/<triple>.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VOZIDU_QEMU_CPU} -L /usr/${VOZIDU_CROSS_TRIPLE})
