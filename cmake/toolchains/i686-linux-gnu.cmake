# Linux on x86 (i386, 32-bit) with Debian's cross compiler (g++-i686-linux-gnu); the
# tests and the tool run under Debian's qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(STAMPTAG_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER ${STAMPTAG_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STAMPTAG_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPTAG_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's libc6-i386 puts /lib32 in ld.so.cache, and the prefix's loader
# would load that libc.so.6, another glibc build, with which every fork()
# of the target spins forever: the target's own libraries come first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/${STAMPTAG_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${STAMPTAG_TRIPLE}/lib)
