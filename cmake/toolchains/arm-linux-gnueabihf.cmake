# Linux on ARMv7 hard-float (armhf, 32-bit) with Debian's cross compiler (g++-arm-linux-gnueabihf); the
# tests and the tool run under Debian's qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(STAMPTAG_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${STAMPTAG_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STAMPTAG_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPTAG_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${STAMPTAG_TRIPLE})
