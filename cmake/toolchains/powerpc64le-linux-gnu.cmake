# Linux on POWER little-endian (ppc64el) with Debian's cross compiler (g++-powerpc64le-linux-gnu); the
# tests and the tool run under Debian's qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(STAMPTAG_TRIPLE powerpc64le-linux-gnu)
set(CMAKE_C_COMPILER ${STAMPTAG_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STAMPTAG_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPTAG_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le -L /usr/${STAMPTAG_TRIPLE})
